// The command channel of the interop peer programs: the script that drives a
// program writes one command a line to its standard input and reads the
// program's answers, one a line, from its standard output.
//
//   bool quit = false;
//   interop::read_command_lines(io, [&](const std::string& line) { return line != "quit"; }, quit);
//   interop::run_until(io, quit, std::chrono::steady_clock::now() + std::chrono::seconds(60));
#pragma once

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <iostream>
#include <string>

namespace interop {

// One answer line on standard output, flushed at once: the script waits for it.
inline void say(const std::string& line) { std::cout << line << std::endl; }

// A longer line ends the channel: no command is that long.
inline constexpr std::size_t kMaxCommandLine = std::size_t{1} << 20;

// What a program does with one line (without its newline); false ends the
// channel.
using CommandLineFn = std::function<bool(const std::string& line)>;

inline boost::asio::awaitable<void> command_lines(boost::asio::io_context& io, CommandLineFn on_line,
                                                  std::function<void()> on_end) {
  namespace asio = boost::asio;
  asio::posix::stream_descriptor in(io, ::dup(0));
  std::string buf;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(in, asio::dynamic_buffer(buf, kMaxCommandLine), '\n',
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    std::string line = buf.substr(0, n - 1);
    buf.erase(0, n);
    if (!on_line(line)) break;
  }
  on_end();
}

// Hands each line of standard input to `on_line` until it returns false, the
// input ends or a line is longer than kMaxCommandLine; then calls `on_end`.
inline void read_command_lines(boost::asio::io_context& io, CommandLineFn on_line, std::function<void()> on_end) {
  boost::asio::co_spawn(io, command_lines(io, std::move(on_line), std::move(on_end)), boost::asio::detached);
}

// The same, setting `done` at the end.
inline void read_command_lines(boost::asio::io_context& io, CommandLineFn on_line, bool& done) {
  read_command_lines(io, std::move(on_line), [&done] { done = true; });
}

// Runs `io` in slices of 50 ms until `done` is set or `deadline` has passed.
inline void run_until(boost::asio::io_context& io, const bool& done, std::chrono::steady_clock::time_point deadline) {
  while (!done && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
  }
}

}  // namespace interop
