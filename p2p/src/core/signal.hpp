// Signal: wakes coroutines waiting on one executor for a state change.
//
// A waiter re-checks its condition after every wake-up, so a notify that
// finds nobody waiting is simply lost without harm:
//
//   while (!ready) co_await signal.wait();
//   ...; signal.notify();
//
// Everything runs on one thread, so nothing can change between the check
// and the start of the wait.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace p2p::detail {

namespace asio = boost::asio;

class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}

  asio::awaitable<void> wait() { co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable)); }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace p2p::detail
