// Runs one coroutine test body on a fresh io_context, bounded in time.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>

namespace p2p::testing {

namespace asio = boost::asio;

// `body` gets the executor; the test fails if it does not finish in time.
inline void run_async(std::function<asio::awaitable<void>(asio::any_io_executor)> body,
                      std::chrono::seconds limit = std::chrono::seconds(30)) {
  asio::io_context io;
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    error = e;
    done = true;
    io.stop();
  });
  io.run_for(limit);
  if (error) std::rethrow_exception(error);
  ASSERT_TRUE(done) << "test body did not finish within " << limit.count() << " s";
}

// Sleeps on the current executor.
inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace p2p::testing

// ASSERT_* for coroutine bodies (gtest's own use `return`).
#define CO_ASSERT_TRUE(cond)                            \
  do {                                                  \
    if (!(cond)) {                                      \
      ADD_FAILURE() << "assertion failed: " << #cond;   \
      co_return;                                        \
    }                                                   \
  } while (0)
#define CO_ASSERT_OK(res)                                                      \
  do {                                                                         \
    if (!(res)) {                                                              \
      ADD_FAILURE() << #res << " failed: " << (res).error().to_string();       \
      co_return;                                                               \
    }                                                                          \
  } while (0)
