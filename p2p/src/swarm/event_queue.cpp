#include "p2p/event_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace p2p {

// A timer that never expires: waiting on it parks a task, cancelling it
// wakes every task parked there.
struct Notifier::Impl {
  explicit Impl(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
};

Notifier::Notifier(const asio::any_io_executor& ex) : impl_(std::make_unique<Impl>(ex)) {}
Notifier::~Notifier() = default;

asio::awaitable<void> Notifier::wait() {
  co_await impl_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

void Notifier::notify() { impl_->timer.cancel(); }

}  // namespace p2p
