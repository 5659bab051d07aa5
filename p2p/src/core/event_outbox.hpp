// EventOutbox: the events a behaviour raises from plain (non-coroutine) code,
// handed to its owner's sink one at a time and in order. The sink is a
// coroutine; an event raised while an earlier one is still being delivered
// waits its turn instead of overtaking it or starting a second delivery.
//
// It lives inside the behaviour's shared state and runs on that state's
// executor (a strand or a single-threaded io_context):
//
//   outbox.emit(ev, ex, shared_from_this(), sink, stopped);
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <utility>

namespace p2p::detail {

namespace asio = boost::asio;

template <class Event>
class EventOutbox {
 public:
  // Queues `ev` and, unless a delivery is under way, starts one on `ex`.
  // `owner` holds the state this outbox, `sink` and `stopped` belong to: it
  // is kept alive until the queue is empty or `stopped` turns true. Nothing
  // is queued while there is no sink.
  // What the owner hands its events to (p2p::EventSink<Event> of swarm.hpp).
  using Sink = std::function<asio::awaitable<void>(Event)>;

  template <class Owner>
  void emit(Event ev, const asio::any_io_executor& ex, std::shared_ptr<Owner> owner, const Sink& sink,
            const bool& stopped) {
    if (!sink) return;
    queue_.push_back(std::move(ev));
    if (delivering_) return;
    delivering_ = true;
    asio::co_spawn(
        ex,
        [](std::shared_ptr<Owner> keep, EventOutbox* self, const Sink* to,
           const bool* halted) -> asio::awaitable<void> {
          while (!self->queue_.empty() && !*halted) {
            auto next = std::move(self->queue_.front());
            self->queue_.pop_front();
            co_await (*to)(std::move(next));
          }
          self->delivering_ = false;
          (void)keep;
        }(std::move(owner), this, &sink, &stopped),
        asio::detached);
  }

 private:
  std::deque<Event> queue_;
  bool delivering_ = false;
};

}  // namespace p2p::detail
