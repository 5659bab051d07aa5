// The libp2p key extension decoder and the whole peer-certificate check, fed
// what a peer could put in its TLS Certificate message.
#include <ctime>

#include "quic/certificate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  (void)p2p::quic::decode_signed_key(in);
  (void)p2p::quic::verify_certificate(in, std::time(nullptr));
  return 0;
}
