// DCUtR messages as a peer sends them. The decoder may not read past the
// input, abort, or keep more addresses than its bound; what it accepts must
// encode and decode to the same message.
#include <cstdint>
#include <cstdlib>

#include "dcutr/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using p2p::dcutr::HolePunch;
  auto m = HolePunch::decode(base::ByteView(data, size));
  if (!m) return 0;
  if (m->addrs.size() > p2p::dcutr::kMaxAddresses) std::abort();
  auto again = HolePunch::decode(m->encode());
  if (!again || again->type != m->type || again->addrs != m->addrs) std::abort();
  return 0;
}
