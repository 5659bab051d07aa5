// Queues between the local API and the node loop.
//
// Three kinds, all safe to use from any thread of the runtime:
//   - a bounded queue (`make_bounded_queue`): the API's handlers put work on
//     it and wait for room; the node loop takes one item at a time. When the
//     receiving end is dropped every later send fails at once.
//   - a one-shot reply (`make_oneshot`): the node loop answers one request
//     exactly once; a sender dropped without an answer wakes the receiver
//     with "no value".
//   - a broadcast queue (`BroadcastQueue`): the node hands every current
//     subscriber its own copy of a record without ever waiting; a subscriber
//     that falls more than the capacity behind skips what it missed.
//
//   auto [tx, rx] = api::make_bounded_queue<Job>(ex, 64);
//   co_await tx.send(job);                 // false when rx is gone
//   std::optional<Job> j = co_await rx.receive();
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace api {

namespace asio = boost::asio;

namespace detail {
template <class T>
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

// Closes the channel when the last copy of an end goes away, so the other end
// learns of it instead of waiting forever.
template <class T>
struct ChannelCloser {
  ChannelCloser() = default;
  ChannelCloser(const ChannelCloser&) = delete;
  ChannelCloser& operator=(const ChannelCloser&) = delete;
  std::shared_ptr<Channel<T>> channel;
  ~ChannelCloser() {
    if (channel) channel->close();
  }
};
}  // namespace detail

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue(asio::any_io_executor ex, std::size_t capacity);

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  // Waits while the queue is full. False when the receiving end is gone; the
  // item is then dropped.
  asio::awaitable<bool> send(T item) const { return send_on(channel_, std::move(item)); }
  // Never waits: false when the queue is full or the receiving end is gone.
  bool try_send(T item) const {
    return channel_ && channel_->try_send(boost::system::error_code{}, std::move(item));
  }
  bool is_open() const { return channel_ && channel_->is_open(); }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue<T>(asio::any_io_executor, std::size_t);
  // Coroutines are free of `this`: they hold the channel themselves.
  static asio::awaitable<bool> send_on(std::shared_ptr<detail::Channel<T>> ch, T item) {
    if (!ch || !ch->is_open()) co_return false;
    // With room, the item goes in at once: an asynchronous send would
    // complete all the same, but through a handler posted to the caller's
    // executor, and on a pool that wakes another worker. A refused try
    // leaves the item untouched.
    if (ch->try_send(boost::system::error_code{}, std::move(item))) co_return true;
    auto [ec] = co_await ch->async_send(boost::system::error_code{}, std::move(item),
                                        asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  std::shared_ptr<detail::Channel<T>> channel_;
  std::shared_ptr<detail::ChannelCloser<T>> closer_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) noexcept = default;
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { close(); }

  // The next item, or nullopt once every sender is gone.
  asio::awaitable<std::optional<T>> receive() { return receive_on(channel_); }
  // Takes an item only when one is waiting.
  std::optional<T> try_receive() {
    std::optional<T> out;
    if (channel_) channel_->try_receive([&](boost::system::error_code ec, T item) {
        if (!ec) out.emplace(std::move(item));
      });
    return out;
  }
  // Drops the receiving end: senders fail from now on.
  void close() {
    if (channel_) channel_->close();
    channel_.reset();
  }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue<T>(asio::any_io_executor, std::size_t);
  static asio::awaitable<std::optional<T>> receive_on(std::shared_ptr<detail::Channel<T>> ch) {
    if (!ch) co_return std::nullopt;
    auto [ec, item] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(item));
  }
  std::shared_ptr<detail::Channel<T>> channel_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue(asio::any_io_executor ex, std::size_t capacity) {
  auto channel = std::make_shared<detail::Channel<T>>(ex, capacity);
  QueueSender<T> tx;
  tx.channel_ = channel;
  tx.closer_ = std::make_shared<detail::ChannelCloser<T>>();
  tx.closer_->channel = channel;
  QueueReceiver<T> rx;
  rx.channel_ = std::move(channel);
  return {std::move(tx), std::move(rx)};
}

// The answering end of a one-shot reply: move-only, answers at most once.
template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::Channel<T>> ch) : channel_(std::move(ch)) {}
  OneShotSender(OneShotSender&& o) noexcept : channel_(std::move(o.channel_)) {}
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      drop();
      channel_ = std::move(o.channel_);
    }
    return *this;
  }
  ~OneShotSender() { drop(); }

  // Hands the answer over; when the waiting side is already gone it is lost
  // without effect.
  void send(T value) {
    if (!channel_) return;
    channel_->try_send(boost::system::error_code{}, std::move(value));
    channel_.reset();
  }
  explicit operator bool() const { return channel_ != nullptr; }

 private:
  void drop() {
    if (channel_) channel_->close();
    channel_.reset();
  }
  std::shared_ptr<detail::Channel<T>> channel_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::Channel<T>> ch) : channel_(std::move(ch)) {}
  // The answer, or nullopt when the sender was dropped without one.
  asio::awaitable<std::optional<T>> receive() { return receive_on(std::move(channel_)); }

 private:
  static asio::awaitable<std::optional<T>> receive_on(std::shared_ptr<detail::Channel<T>> ch) {
    if (!ch) co_return std::nullopt;
    auto [ec, value] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(value));
  }
  std::shared_ptr<detail::Channel<T>> channel_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot(asio::any_io_executor ex) {
  auto ch = std::make_shared<detail::Channel<T>>(ex, 1);
  return {OneShotSender<T>(ch), OneShotReceiver<T>(ch)};
}

// A broadcast queue of fixed capacity over one ring of shared records.
//
// Senders never wait: a record overwrites the oldest slot. Each subscriber
// keeps only a cursor into the ring, so a stalled subscriber costs nothing
// beyond the ring itself; when it reads again it first learns how many records
// it lost, then continues with the oldest record the ring still holds.
template <class T>
class BroadcastQueue : public std::enable_shared_from_this<BroadcastQueue<T>> {
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : doorbell(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> doorbell;
    bool waiting = false;  // guarded by the queue's mutex
  };

 public:
  // What a subscriber gets: a record, or the number of records it skipped, or
  // the news that the queue is closed.
  struct Received {
    std::optional<T> item;
    std::uint64_t skipped = 0;
    bool closed = false;
  };

  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&&) noexcept = default;
    ~Subscription() {
      if (queue_) queue_->unsubscribe(waiter_);
    }

    asio::awaitable<Received> recv() {
      for (;;) {
        Received r = try_recv();
        if (r.item || r.skipped || r.closed) co_return r;
        // Nothing yet: the sender rings the doorbell only for subscribers
        // that said they wait, and the bell holds one ring, so a record sent
        // between try_recv and this wait is not missed.
        auto [ec] = co_await waiter_->doorbell.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return Received{std::nullopt, 0, true};
      }
    }

    // Never waits; an empty result means nothing is pending.
    Received try_recv() {
      std::lock_guard lock(queue_->mutex_);
      auto& q = *queue_;
      if (q.head_ - cursor_ > q.capacity_) {
        std::uint64_t oldest = q.head_ - q.capacity_;
        Received r{std::nullopt, oldest - cursor_, false};
        cursor_ = oldest;
        return r;
      }
      if (cursor_ < q.head_) {
        Received r{q.ring_[cursor_ % q.capacity_], 0, false};
        ++cursor_;
        return r;
      }
      if (q.closed_) return Received{std::nullopt, 0, true};
      waiter_->waiting = true;
      return Received{};
    }

   private:
    friend class BroadcastQueue;
    std::shared_ptr<BroadcastQueue> queue_;
    std::shared_ptr<Waiter> waiter_;
    std::uint64_t cursor_ = 0;
  };

  explicit BroadcastQueue(std::size_t capacity) : capacity_(capacity), ring_(capacity) {}

  // Hands the record to every current subscriber; returns how many there were
  // (0 means the record was dropped). Never waits for a subscriber.
  std::size_t send(T item) {
    std::vector<std::shared_ptr<Waiter>> wake;
    std::size_t subscribers;
    {
      std::lock_guard lock(mutex_);
      subscribers = waiters_.size();
      if (subscribers == 0 || closed_) return 0;
      ring_[head_ % capacity_] = std::move(item);
      ++head_;
      for (auto& w : waiters_) {
        if (w->waiting) {
          w->waiting = false;
          wake.push_back(w);
        }
      }
    }
    for (auto& w : wake) w->doorbell.try_send(boost::system::error_code{});
    return subscribers;
  }

  // A subscription sees only records sent after this call.
  Subscription subscribe(asio::any_io_executor ex) {
    Subscription s;
    s.queue_ = this->shared_from_this();
    s.waiter_ = std::make_shared<Waiter>(ex);
    std::lock_guard lock(mutex_);
    s.cursor_ = head_;
    waiters_.push_back(s.waiter_);
    return s;
  }

  // Wakes every subscriber with `closed` once it has read what is left.
  void close() {
    std::vector<std::shared_ptr<Waiter>> wake;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      wake = waiters_;
    }
    for (auto& w : wake) w->doorbell.try_send(boost::system::error_code{});
  }

  std::size_t subscriber_count() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  void unsubscribe(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(mutex_);
    std::erase(waiters_, w);
  }

  mutable std::mutex mutex_;
  const std::size_t capacity_;
  std::vector<std::optional<T>> ring_;
  std::uint64_t head_ = 0;  // sequence number of the next record
  bool closed_ = false;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// A subscription a WebSocket stream's handler takes before the switch of
// protocols and hands to the stream's task: a client that has seen the switch
// then misses no record raised after it, however late the task first runs.
template <class T>
using SharedSubscription = std::shared_ptr<typename BroadcastQueue<T>::Subscription>;

template <class T>
SharedSubscription<T> subscribe_shared(BroadcastQueue<T>& queue, asio::any_io_executor ex) {
  return std::make_shared<typename BroadcastQueue<T>::Subscription>(queue.subscribe(std::move(ex)));
}

}  // namespace api
