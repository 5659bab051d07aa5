// Noise transport messages: after a real handshake, the remote's wire is
// replaced by the fuzz input (part of it first sent through the remote's
// session so that valid messages precede the garbage).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "p2p/noise.hpp"
#include "p2p/testing/pipe.hpp"

using namespace boost::asio::experimental::awaitable_operators;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const p2p::Keypair ka = p2p::Keypair::generate(), kb = p2p::Keypair::generate();
  static const p2p::NoiseConfig ca = *p2p::NoiseConfig::create(ka), cb = *p2p::NoiseConfig::create(kb);
  if (size < 2) return 0;
  size_t valid = std::min<size_t>(data[0] * 64, size - 1);
  std::span<const uint8_t> plain(data + 1, valid);
  std::span<const uint8_t> raw(data + 1 + valid, size - 1 - valid);

  boost::asio::io_context io;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    auto [a, b] = p2p::testing::make_pipe(io.get_executor(), 1 << 20);
    p2p::Stream* wire_a = a.get();
    auto [sa, sb] = co_await (p2p::noise_handshake_outbound(std::move(a), ca, std::nullopt) &&
                              p2p::noise_handshake_inbound(std::move(b), cb));
    if (!sa || !sb) co_return;
    (void)co_await (*sa)->write_all(plain);
    (void)co_await wire_a->write_all(raw);
    (void)co_await wire_a->close_write();
    std::array<uint8_t, 4096> buf;
    while (true) {
      auto n = co_await (*sb)->read_some(buf);
      if (!n || *n == 0) break;
    }
  }, boost::asio::detached);
  io.run();
  return 0;
}
