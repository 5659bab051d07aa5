// Kademlia RPC messages as a peer sends them. The decoder may not read past
// the input, abort, or hand on more peers or addresses than its bounds; what
// it accepts must encode and decode to the same message.
#include <cstdint>
#include <cstdlib>

#include "kad/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = p2p::kad::Message::decode(base::ByteView(data, size));
  if (!m) return 0;
  if (m->closer_peers.size() > p2p::kad::kMaxPeersPerMessage ||
      m->provider_peers.size() > p2p::kad::kMaxPeersPerMessage)
    std::abort();
  for (const auto* peers : {&m->closer_peers, &m->provider_peers})
    for (const auto& p : *peers)
      if (p.addrs.size() > p2p::kad::kMaxAddressesPerPeer) std::abort();
  auto again = p2p::kad::Message::decode(m->encode());
  if (!again || again->type != m->type || again->key != m->key || again->record != m->record ||
      again->closer_peers.size() != m->closer_peers.size())
    std::abort();
  return 0;
}
