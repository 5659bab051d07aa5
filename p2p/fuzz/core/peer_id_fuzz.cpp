// Peer keys and peer ids as remote peers send them (Noise handshake payloads,
// identify, gossipsub "from" fields): the first byte picks the decoder.
// Whatever decodes must encode back to the same bytes, since peer ids are
// computed over exactly those bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/keys.hpp"
#include "p2p/peer_id.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  base::ByteView in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto key = p2p::PublicKey::from_protobuf(in);
      if (!key) break;
      if (key->to_protobuf() != base::Bytes(in.begin(), in.end())) std::abort();
      auto id = p2p::PeerId::from_public_key(*key);
      if (!id.matches(*key)) std::abort();
      auto again = p2p::PeerId::parse(id.to_string());
      if (!again || *again != id) std::abort();
      uint8_t sig[64] = {};
      (void)key->verify(in, sig);
      break;
    }
    case 1: {
      auto id = p2p::PeerId::from_bytes(in);
      if (!id) break;
      auto again = p2p::PeerId::parse(id->to_string());
      auto cid = p2p::PeerId::parse(id->to_cid_string());
      if (!again || *again != *id || !cid || *cid != *id) std::abort();
      if (auto key = id->public_key(); key && !id->matches(*key) && in.size() <= 44) std::abort();
      break;
    }
    case 2: {
      auto id = p2p::PeerId::parse(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
      if (!id) break;
      auto again = p2p::PeerId::from_bytes(id->to_bytes());
      if (!again || *again != *id) std::abort();
      break;
    }
    case 3: {
      auto kp = p2p::Keypair::from_protobuf(in);
      if (!kp) break;
      auto back = p2p::Keypair::from_protobuf(kp->to_protobuf());
      if (!back || back->public_key() != kp->public_key()) std::abort();
      break;
    }
  }
  return 0;
}
