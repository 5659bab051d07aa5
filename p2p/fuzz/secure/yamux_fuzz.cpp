// Yamux: the header parser, and a session fed the input as its remote,
// with an application that accepts and reads every stream.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "p2p/testing/pipe.hpp"
#include "p2p/yamux.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Headers are taken back to back; a tail shorter than one header is skipped here but is still
  // part of the session's input.
  for (size_t at = 0; at + p2p::yamux::kHeaderSize <= size; at += p2p::yamux::kHeaderSize) {
    (void)p2p::yamux::decode_header(std::span<const uint8_t, p2p::yamux::kHeaderSize>(data + at, p2p::yamux::kHeaderSize));
  }
  boost::asio::io_context io;
  auto wire = std::make_unique<p2p::testing::ScriptedStream>(std::span<const uint8_t>(data, size), 1000);
  p2p::YamuxConfig cfg;
  cfg.max_streams = 16;
  cfg.max_ack_backlog = 8;
  auto session = p2p::YamuxSession::start(io.get_executor(), std::move(wire), p2p::YamuxRole::server, cfg);
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    while (auto s = co_await session.accept_stream()) {
      // Each stream is read in a coroutine of its own, so one that waits for data does not hold up
      // accepting.
      boost::asio::co_spawn(io, [st = std::shared_ptr<p2p::Stream>(std::move(*s))]() -> boost::asio::awaitable<void> {
        std::array<uint8_t, 512> buf;
        while (true) {
          auto n = co_await st->read_some(buf);
          if (!n || *n == 0) break;
        }
        (void)co_await st->write_all(std::span(buf).first(10));
      }, boost::asio::detached);
    }
  }, boost::asio::detached);
  // poll() does not wait, so this ends once no handler is ready, even with coroutines still
  // suspended.
  while (io.poll() > 0) {
  }
  // run() blocks while work is outstanding, so the session is aborted before it.
  session.abort();
  io.run();
  return 0;
}
