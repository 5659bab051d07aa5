// Envelope::from_cbor on arbitrary bytes: it must return a value or a
// ProtocolError, never crash or read out of bounds; whatever it accepts must
// re-encode to a form that decodes to the same envelope.
#include <cstdlib>

#include "protocol/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto env = protocol::Envelope::from_cbor({data, size});
  if (!env) {
    (void)env.error().message();
    (void)env.error().debug();
    return 0;
  }
  auto wire = env->to_cbor();
  if (!wire) std::abort();
  auto again = protocol::Envelope::from_cbor(*wire);
  if (!again || !(*again == *env)) std::abort();
  (void)env->validate(0, env->sender, protocol::now_micros());
  return 0;
}
