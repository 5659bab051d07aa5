// One bulk transfer over a stream whose two ends run on the same
// io_context: the sender writes while the receiver reads, both at once, so
// flow control and the multiplexer's windows are part of what is measured.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "p2p/stream.hpp"

namespace p2p::bench {

// `total` bytes (a multiple of data's size) written from `out` in writes of
// `data` and read at `in` into `sink`; runs `io` until both ends are done.
// A stream that ends before all of it arrived ends the run.
inline void transfer(boost::asio::io_context& io, p2p::Stream& out, p2p::Stream& in, size_t total,
                     const std::vector<uint8_t>& data, std::vector<uint8_t>& sink) {
  using namespace boost::asio::experimental::awaitable_operators;
  bool done = false;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    auto send = [&]() -> boost::asio::awaitable<void> {
      for (size_t sent = 0; sent < total; sent += data.size()) (void)co_await out.write_all(data);
    };
    auto receive = [&]() -> boost::asio::awaitable<void> {
      size_t got = 0;
      while (got < total) {
        auto n = co_await in.read_some(sink);
        if (!n || *n == 0) throw std::runtime_error("stream ended");
        got += *n;
      }
    };
    co_await (send() && receive());
    done = true;
  }, boost::asio::detached);
  while (!done) io.run_one();
}

}  // namespace p2p::bench
