// Fuzzes the signed envelope and peer record decoders that peer exchange
// feeds with what remote peers send: the input is taken as an envelope, and
// also as a bare peer record payload. Whatever decodes must encode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/peer_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::ByteView in(data, size);
  (void)p2p::PeerRecord::open(in);
  if (auto env = p2p::SignedEnvelope::decode(in)) {
    auto again = p2p::SignedEnvelope::decode(env->encode());
    if (!again || again->payload != env->payload || again->signature != env->signature) std::abort();
  }
  if (auto rec = p2p::PeerRecord::decode(in)) {
    auto again = p2p::PeerRecord::decode(rec->encode());
    if (!again || again->peer_id != rec->peer_id || again->seq != rec->seq || again->addresses != rec->addresses) {
      std::abort();
    }
  }
  return 0;
}
