// NotarizeBidPayload::decode on arbitrary bytes: a record or a
// PayloadParseError, never a crash; an accepted record holds every byte.
#include <cstdlib>

#include "protocol/payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = protocol::NotarizeBidPayload::decode({data, size});
  if (!p) {
    (void)p.error().message();
    return 0;
  }
  if (p->opaque.size() + 17 != size || p->bid_type > 1) std::abort();
  return 0;
}
