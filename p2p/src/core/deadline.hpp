// Deadline: runs an action once a time has passed, unless it is dropped first.
//
// Timeouts (in the swarm, the resolver and the behaviours above the swarm) are
// enforced by acting on the resource (resetting a stream, closing a socket) so
// that whatever waits on it fails at once, instead of relying on every layer
// below to honour cancellation.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace p2p::detail {

namespace asio = boost::asio;

class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, std::chrono::steady_clock::duration after, std::function<void()> action)
      : timer_(ex), alive_(std::make_shared<State>()) {
    alive_->action = std::move(action);
    timer_.expires_after(after);
    timer_.async_wait([state = alive_](const boost::system::error_code& ec) {
      if (ec || !state->armed) return;
      state->fired = true;
      state->action();
    });
  }
  ~Deadline() {
    alive_->armed = false;
    timer_.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool fired() const { return alive_->fired; }

 private:
  struct State {
    bool armed = true;
    bool fired = false;
    std::function<void()> action;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> alive_;
};

}  // namespace p2p::detail
