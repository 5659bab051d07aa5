// The Noise handshake, fed as the remote side (first byte picks our role),
// and the handshake payload decoder.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "p2p/noise.hpp"
#include "p2p/testing/pipe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const p2p::Keypair key = p2p::Keypair::generate();
  static const p2p::NoiseConfig config = *p2p::NoiseConfig::create(key);
  // Without this, data[0] would be read from an empty input and size - 1 would wrap around.
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  (void)p2p::noise::decode_payload(in);
  // Both first(32) and subspan(32) need at least 32 bytes; an input of exactly 32 leaves an empty
  // payload.
  if (in.size() >= 32) (void)p2p::noise::verify_payload(in.subspan(32), in.first(32));

  boost::asio::io_context io;
  bool initiator = data[0] & 1;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    // Bit 0 is the role, so the other seven bits give a piece of 1 to 128: 0x05 makes us initiator
    // with 3.
    auto s = std::make_unique<p2p::testing::ScriptedStream>(in, (data[0] >> 1) + 1);
    if (initiator) {
      (void)co_await p2p::noise_handshake_outbound(std::move(s), config, std::nullopt);
    } else {
      (void)co_await p2p::noise_handshake_inbound(std::move(s), config);
    }
  }, boost::asio::detached);
  io.run();
  return 0;
}
