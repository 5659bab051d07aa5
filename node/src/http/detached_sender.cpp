/*
 * Runs requests in a bounded set of coroutines, each sending one after another until the shared
 * queue is empty. A new request either starts a coroutine or joins the queue, and a coroutine that
 * ends an exchange takes the oldest waiting item under the same mutex. So items wait only while
 * the limit is reached, when running coroutines exist to take them.
 */
#include "http/detached_sender.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <optional>

namespace http {

namespace asio = boost::asio;

namespace {
inline const base::Logger kHttpLog{"pellum_node::http"};
}  // namespace

std::shared_ptr<DetachedSender> DetachedSender::create(asio::any_io_executor ex, std::shared_ptr<const Client> client,
                                                       Options options) {
  return std::shared_ptr<DetachedSender>(new DetachedSender(std::move(ex), std::move(client), std::move(options)));
}

DetachedSender::DetachedSender(asio::any_io_executor ex, std::shared_ptr<const Client> client, Options options)
    : ex_(std::move(ex)), client_(std::move(client)), options_(std::move(options)) {
  // With a limit of 0 no request could ever start a task, and the queue would have nobody to serve
  // it.
  if (options_.max_in_flight == 0) options_.max_in_flight = 1;
}

const base::Logger& DetachedSender::log() const { return options_.log ? *options_.log : kHttpLog; }

void DetachedSender::send(Request request, Done done) {
  Item item{std::move(request), std::move(done)};
  bool start = false;
  bool first_drop = false;
  {
    std::lock_guard lk(mu_);
    if (in_flight_ < options_.max_in_flight) {
      ++in_flight_;
      start = true;
    } else {
      // With max_waiting 256, a request that finds 256 waiting pushes out the first and joins as
      // the last. With 0 there is nothing to pop: the new request itself is the one counted, and
      // it is not queued.
      if (waiting_.size() >= options_.max_waiting) {
        if (!waiting_.empty()) waiting_.pop_front();
        ++dropped_;
        first_drop = dropped_in_stretch_++ == 0;
      }
      if (options_.max_waiting > 0) waiting_.push_back(std::move(item));
    }
  }
  if (first_drop) {
    log().warn("{}: {} in flight and {} waiting; dropping the oldest until the receiver catches up", options_.what,
               options_.max_in_flight, options_.max_waiting);
  }
  // The task holds the sender until its queue is served, whoever else lets
  // it go; the reference is taken here, as the coroutine starts later.
  if (start) asio::co_spawn(ex_, drain(shared_from_this(), std::move(item)), asio::detached);
}

asio::awaitable<void> DetachedSender::drain(std::shared_ptr<DetachedSender> self, Item first) {
  (void)self;
  std::optional<Item> item(std::move(first));
  while (item) {
    auto result = co_await client_->send(std::move(item->request));
    if (item->done) item->done(std::move(result));
    // Frees the request and callback before the lock is taken, and ends the loop unless another
    // item is put in below.
    item.reset();
    uint64_t lost = 0;
    {
      std::lock_guard lk(mu_);
      if (waiting_.empty()) {
        --in_flight_;
        // Only the last task to end closes the stretch. The swap reads the count and zeroes it at
        // once, so the next drop warns again.
        if (in_flight_ == 0) std::swap(lost, dropped_in_stretch_);
      } else {
        // The slot passes straight to the next item, so in_flight_ stays unchanged.
        item.emplace(std::move(waiting_.front()));
        waiting_.pop_front();
      }
    }
    if (lost > 0) log().info("{}: caught up; {} dropped while the receiver was behind", options_.what, lost);
  }
}

size_t DetachedSender::in_flight() const {
  std::lock_guard lk(mu_);
  return in_flight_;
}

size_t DetachedSender::waiting() const {
  std::lock_guard lk(mu_);
  return waiting_.size();
}

uint64_t DetachedSender::dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

}  // namespace http
