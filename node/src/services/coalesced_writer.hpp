// CoalescedWriter: writes the latest state of something to its file after it
// changes, however often it changes. At most one write is in flight; a
// change made meanwhile is carried by the next write, which reads the state
// as it is then; two writes start at least `spacing` apart. So neither the
// work queued nor the bytes written grow with the rate of changes, and the
// file is never more than `spacing` plus one write behind the state.
//
//   auto writer = services::CoalescedWriter::create(io.get_executor(), run_on_pool,
//                                                   [store] { store->write_latest(); }, 500ms);
//   store->record(event);
//   writer->changed();
//
// `run` hands a function to where blocking is allowed (a pool's strand) and
// returns before it runs; it is called on `timers` only, never on the
// threads it hands functions to. The waits between writes are timers there. `write` must read the state
// itself, under whatever lock guards it, when it runs. Safe to call
// `changed` from any thread.
//
// A write waiting out its spacing waits on a timer, which does not run once
// the process is ending: before it ends, the owner writes the latest state
// itself (for the portfolio, api::ApiState::finish_writes), and a write
// that this writer starts afterwards finds nothing new.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace services {

class CoalescedWriter : public std::enable_shared_from_this<CoalescedWriter> {
 public:
  using Clock = std::chrono::steady_clock;
  using Run = std::function<void(std::function<void()>)>;

  static std::shared_ptr<CoalescedWriter> create(boost::asio::any_io_executor timers, Run run,
                                                 std::function<void()> write, Clock::duration spacing);

  // The state has changed: a write that starts after this call will follow.
  void changed();

  // Whether a write is running or waiting to run.
  bool busy() const;

 private:
  CoalescedWriter(boost::asio::any_io_executor timers, Run run, std::function<void()> write, Clock::duration spacing)
      : timer_(std::move(timers)), run_(std::move(run)), write_(std::move(write)), spacing_(spacing) {}
  void schedule_locked();
  void start();
  void write_once();

  boost::asio::steady_timer timer_;  // touched only by the one chain in flight
  const Run run_;
  const std::function<void()> write_;
  const Clock::duration spacing_;

  mutable std::mutex mutex_;
  bool dirty_ = false;      // changed since the last write started
  bool in_flight_ = false;  // a write is running or scheduled
  bool started_any_ = false;
  Clock::time_point last_start_{};
};

}  // namespace services
