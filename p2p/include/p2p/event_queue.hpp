// EventQueue: a bounded queue between the tasks of the swarm and its owner.
//
// Producers are the swarm's connection and protocol tasks; the consumer is
// the one task that owns the swarm (the node loop). A producer that finds the
// queue full waits for room, so a busy consumer slows the peers down instead
// of growing memory. The consumer can poll (`try_pop`) or wait (`pop`); a wait
// that is cancelled (for instance by `||` of awaitable operators) loses no item.
//
//   p2p::EventQueue<Event> q(executor, 1024);
//   co_await q.push(ev);                      // producer
//   Event ev = co_await q.pop();              // consumer
//
// Everything runs on one executor that runs its handlers one at a time (a
// single-threaded io_context or a strand); the queue takes no lock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace p2p {

namespace asio = boost::asio;

// Notifier: wakes every task waiting on it. A wait after the notification
// does not see it: callers re-check their condition in a loop.
class Notifier {
 public:
  explicit Notifier(const asio::any_io_executor& ex);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Returns on the next notify() (or when the wait is cancelled).
  asio::awaitable<void> wait();
  void notify();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <class T>
class EventQueue {
 public:
  EventQueue(const asio::any_io_executor& ex, size_t capacity)
      : capacity_(capacity), readable_(ex), writable_(ex) {}

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  bool full() const { return items_.size() >= capacity_; }

  // Waits for room, then appends.
  asio::awaitable<void> push(T item) {
    while (full()) co_await writable_.wait();
    push_now(std::move(item));
  }
  // Appends at once, over the capacity if need be: for the few events that
  // the swarm itself raises from synchronous calls.
  void push_now(T item) {
    items_.push_back(std::move(item));
    readable_.notify();
  }

  std::optional<T> try_pop() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    writable_.notify();
    return item;
  }
  // Waits until an item is there without taking it.
  asio::awaitable<void> wait_ready() {
    while (items_.empty()) co_await readable_.wait();
  }
  asio::awaitable<T> pop() {
    co_await wait_ready();
    co_return *try_pop();
  }

 private:
  size_t capacity_;
  std::deque<T> items_;
  Notifier readable_;
  Notifier writable_;
};

}  // namespace p2p
