// FeedbackPayload::decode on arbitrary bytes: a record or a PayloadParseError,
// never a crash; an accepted record survives encode and decode unchanged.
#include <cstdlib>

#include "protocol/payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = protocol::FeedbackPayload::decode({data, size});
  if (!p) {
    (void)p.error().message();
    return 0;
  }
  auto again = protocol::FeedbackPayload::decode(p->encode());
  if (!again || !(*again == *p)) std::abort();
  return 0;
}
