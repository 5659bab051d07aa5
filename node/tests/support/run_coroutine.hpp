// Runs one coroutine to its end on a test's own io_context: the one way every
// node test drives an awaitable without a server's worker threads.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace test_support {

// Runs the io_context until the coroutine finishes or `limit` passes, and
// gives the future whichever came first. The context is restarted first: one
// that ran out of work in an earlier call stays stopped until then.
template <class T>
std::future<T> run_until_done(boost::asio::io_context& io, boost::asio::awaitable<T> a,
                              std::chrono::steady_clock::duration limit) {
  using namespace std::chrono_literals;
  auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (f.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
    io.run_one_for(10ms);
  return f;
}

// The coroutine's result, or nothing when it did not finish within `limit`
// (for a caller that reports the hang in its own terms).
template <class T>
  requires(!std::is_void_v<T>)
std::optional<T> run_for(boost::asio::io_context& io, boost::asio::awaitable<T> a,
                         std::chrono::steady_clock::duration limit) {
  auto f = run_until_done(io, std::move(a), limit);
  if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::nullopt;
  return f.get();
}

// The coroutine's result; a coroutine that does not finish within `limit`
// (a test waiting on a queue that never fills) fails the test and throws,
// instead of hanging the test binary on the future.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> a,
      std::chrono::steady_clock::duration limit = std::chrono::seconds(5)) {
  auto f = run_until_done(io, std::move(a), limit);
  if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish";
    throw std::runtime_error("coroutine did not finish");
  }
  return f.get();
}

}  // namespace test_support
