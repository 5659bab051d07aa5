// Runs one coroutine to its end on a test's own io_context, for tests that
// drive the API's queues and state without a server.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>

namespace api_test {

// Runs the io_context until the coroutine finishes (at most 5 s): a test that
// waits on a queue which never fills fails instead of hanging.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
  using namespace std::chrono_literals;
  auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.restart();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (f.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
    io.run_one_for(10ms);
  EXPECT_EQ(f.wait_for(0s), std::future_status::ready) << "coroutine did not finish";
  return f.get();
}

}  // namespace api_test
