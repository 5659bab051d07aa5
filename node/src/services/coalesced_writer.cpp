#include "services/coalesced_writer.hpp"

namespace services {

std::shared_ptr<CoalescedWriter> CoalescedWriter::create(boost::asio::any_io_executor timers, Run run,
                                                         std::function<void()> write, Clock::duration spacing) {
  return std::shared_ptr<CoalescedWriter>(
      new CoalescedWriter(std::move(timers), std::move(run), std::move(write), spacing));
}

void CoalescedWriter::changed() {
  std::lock_guard lock(mutex_);
  dirty_ = true;
  if (in_flight_) return;  // the write in flight, or the one after it, carries this change
  in_flight_ = true;
  schedule_locked();
}

bool CoalescedWriter::busy() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

void CoalescedWriter::schedule_locked() {
  // Always through the timer, even when the time has come: `run` is then
  // called on the timers' executor alone, never on a thread of its own pool.
  timer_.expires_at(started_any_ ? last_start_ + spacing_ : Clock::time_point{});
  // Whatever ends the wait (an executor that stops cancels it) still starts
  // the write: the change must reach the file.
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->start(); });
}

void CoalescedWriter::start() {
  run_([self = shared_from_this()] { self->write_once(); });
}

void CoalescedWriter::write_once() {
  {
    std::lock_guard lock(mutex_);
    // Cleared before the state is read: a change from here on sets it again
    // and gets a write of its own.
    dirty_ = false;
    started_any_ = true;
    last_start_ = Clock::now();
  }
  write_();
  std::lock_guard lock(mutex_);
  if (dirty_) {
    schedule_locked();
  } else {
    in_flight_ = false;
  }
}

}  // namespace services
