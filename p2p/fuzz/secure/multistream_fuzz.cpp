// multistream-select messages and the listener, fed as the remote dialer.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "p2p/multistream.hpp"
#include "p2p/testing/pipe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  (void)p2p::multistream::decode_message(in);

  boost::asio::io_context io;
  static const std::vector<std::string> supported{"/noise", "/yamux/1.0.0"};
  // The first byte, which also stays in the input, picks a piece of 1 to 7: 0x09 gives 9 % 7 + 1 =
  // 3. An empty input has no byte to look at, so it gets 1.
  size_t piece = size > 0 ? (data[0] % 7) + 1 : 1;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    p2p::testing::ScriptedStream s(in, piece);
    (void)co_await p2p::multistream::select_inbound(s, supported);
  }, boost::asio::detached);
  io.run();
  return 0;
}
