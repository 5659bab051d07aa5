// BlockingPool: the few threads on which the API does its blocking work (the
// workspace's files, the exempt-agent file, the task log's SQLite calls), so
// that a slow disk, a locked database or an odd file never holds one of the
// threads that serve the network.
//
// The work goes in one of two lanes, each with threads of its own. The files
// lane takes file work. The database lane takes the task log's calls: one of
// them may wait out SQLite's busy timeout while another process holds the
// database, and a run of them would otherwise fill every thread and hold the
// agent's files and skills behind the lock for seconds. The store runs one
// statement at a time anyway, so its lane needs one thread.
//
// A handler hands the pool a function and awaits its result; the coroutine
// resumes on its own executor, as if the call had been made in place.
//
//   auto work = state->blocking->run([ws = services::Workspace(dir), f] { return ws.read_file(f); });
//   auto text = co_await std::move(work);
//   auto query = state->blocking->run(api::Lane::database, [log, limit] { return log->list(limit, {}); });
//   auto rows = co_await std::move(query);
//
// The function object is made in a statement of its own, not inside the
// co_await expression: GCC 12 destroys such temporaries twice.
//
// The function must not hold the API state: the state owns the pool, which
// finishes the functions handed over to it when it goes.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <type_traits>
#include <utility>

namespace api {

enum class Lane {
  files,     // file reads and writes
  database,  // SQLite calls, which may wait for another process's lock
};

class BlockingPool {
 public:
  // Threads of the files lane.
  static constexpr std::size_t kDefaultThreads = 4;
  // Threads of the database lane.
  static constexpr std::size_t kDatabaseThreads = 1;
  // How long a pool that goes waits for the functions still queued.
  static constexpr std::chrono::milliseconds kDefaultDrainLimit{5000};

  explicit BlockingPool(std::size_t threads = kDefaultThreads,
                        std::chrono::milliseconds drain_limit = kDefaultDrainLimit)
      : pool_(threads == 0 ? 1 : threads), database_(kDatabaseThreads), drain_limit_(drain_limit) {}
  // Finishes what was handed over, queued functions included (a write posted
  // as the node shuts down still reaches its file), for at most the drain
  // limit: a disk that hangs must not hold the shutdown. Then the functions
  // not yet started are dropped and those that run are waited for.
  ~BlockingPool() {
    drain(drain_limit_);
    pool_.stop();
    database_.stop();
    pool_.join();
    database_.join();
  }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `f` on a thread of the files lane and resumes the caller on its
  // executor with the result.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F f) {
    return run(Lane::files, std::move(f));
  }

  // The same on a thread of `lane`.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(Lane lane, F f) {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_void_v<R>, "the function returns its outcome");
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(R)>(
        [this, lane](auto handler, F fn) {
          const std::uint64_t ticket = hand_over();
          auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
          auto& threads = lane == Lane::database ? database_ : pool_;
          boost::asio::post(threads, [this, ticket, fn = std::move(fn), handler = std::move(handler),
                                    work = std::move(work)]() mutable {
            R result = fn();
            auto ex = work.get_executor();
            boost::asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
              std::move(handler)(std::move(result));
            });
            work.reset();
            done(ticket);
          });
        },
        boost::asio::use_awaitable, std::move(f));
  }

  // Runs `f` on a thread of the files lane, for work whose outcome nobody
  // awaits; such functions run one at a time, in the order they were handed
  // over.
  template <class F>
  void post_in_order(F f) {
    const std::uint64_t ticket = hand_over();
    boost::asio::post(in_order_, [this, ticket, fn = std::move(f)]() mutable {
      fn();
      done(ticket);
    });
  }

  // Waits, for at most `limit`, until every function handed over before the
  // call is done; true when they are. Work handed over meanwhile does not
  // hold the wait, so requests that keep coming cannot stretch it to the
  // limit. The threads go on: this is for an owner that must know its files
  // are written before the process ends without destroying the pool.
  bool drain(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const std::uint64_t until = next_ticket_;
    return drained_.wait_for(lock, limit, [&] { return unfinished_.empty() || *unfinished_.begin() >= until; });
  }

  // Functions handed over and not yet done (their results may still be on
  // their way back): tests wait while it is not 0.
  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return unfinished_.size();
  }

 private:
  // Each function handed over holds a ticket, in the order they came, until
  // it is done: a drain waits for the tickets below the next one at its call.
  std::uint64_t hand_over() {
    std::lock_guard lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    unfinished_.insert(unfinished_.end(), ticket);
    return ticket;
  }
  void done(std::uint64_t ticket) {
    // Under the lock, so that a drain cannot miss the wake-up between its
    // look at the tickets and its wait.
    std::lock_guard lock(mutex_);
    unfinished_.erase(ticket);
    drained_.notify_all();
  }

  boost::asio::thread_pool pool_;  // the files lane
  boost::asio::thread_pool database_;
  boost::asio::strand<boost::asio::thread_pool::executor_type> in_order_{boost::asio::make_strand(pool_)};
  const std::chrono::milliseconds drain_limit_;
  mutable std::mutex mutex_;
  std::uint64_t next_ticket_ = 0;
  std::set<std::uint64_t> unfinished_;
  std::condition_variable drained_;
};

}  // namespace api
