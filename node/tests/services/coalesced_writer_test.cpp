// The coalescing writer with a slow write and changes from several threads
// at once, on real executors: at most one write runs, the last one writes
// the last state, and the writes are spaced whatever the rate of changes.
#include "services/coalesced_writer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Fixture {
  asio::thread_pool timers{2};
  asio::thread_pool pool{4};
  std::atomic<int> state{0};
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
  std::mutex mutex;
  std::vector<int> written;
  std::vector<Clock::time_point> starts;

  std::shared_ptr<services::CoalescedWriter> make(Clock::duration write_time, Clock::duration spacing) {
    // Handed to the whole pool, not its strand: nothing but the writer
    // keeps two writes apart.
    auto run = [this](std::function<void()> fn) { asio::post(pool, std::move(fn)); };
    auto write = [this, write_time] {
      const int now_running = ++running;
      int seen = most_running.load();
      while (now_running > seen && !most_running.compare_exchange_weak(seen, now_running)) {
      }
      const Clock::time_point start = Clock::now();
      const int value = state.load();  // read when the write runs, as a file writer does
      std::this_thread::sleep_for(write_time);
      {
        std::lock_guard lock(mutex);
        written.push_back(value);
        starts.push_back(start);
      }
      --running;
    };
    return services::CoalescedWriter::create(timers.get_executor(), run, write, spacing);
  }

  void wait_idle(const services::CoalescedWriter& w) {
    for (int i = 0; i < 5000 && w.busy(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(w.busy());
  }
};

TEST(CoalescedWriter, OneWriteInFlightAndTheLastStateWritten) {
  const struct {
    const char* name;
    Clock::duration write_time;
    Clock::duration spacing;
  } cases[] = {
      {"writes slower than the spacing", 30ms, 5ms},
      {"writes faster than the spacing", 2ms, 40ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto writer = f.make(c.write_time, c.spacing);
    constexpr int kThreads = 4;
    constexpr int kChanges = 300;
    const Clock::time_point begin = Clock::now();
    std::vector<std::thread> changers;
    for (int t = 0; t < kThreads; ++t) {
      changers.emplace_back([&] {
        for (int i = 0; i < kChanges; ++i) {
          f.state.fetch_add(1);
          writer->changed();
          std::this_thread::sleep_for(200us);
        }
      });
    }
    for (auto& t : changers) t.join();
    f.wait_idle(*writer);
    const auto elapsed = Clock::now() - begin;

    std::lock_guard lock(f.mutex);
    EXPECT_EQ(f.most_running.load(), 1);
    ASSERT_FALSE(f.written.empty());
    EXPECT_EQ(f.written.back(), kThreads * kChanges) << "the last write carries the last change";
    // The writer spaces the starts it marks just before it calls the write;
    // the write reads the clock a moment later, and a busy machine can
    // stretch that moment (a thread preempted in between). So two readings
    // may fall short of the spacing by that much, never by a write's worth.
    constexpr auto kLag = 5ms;
    for (std::size_t i = 1; i < f.starts.size(); ++i) {
      EXPECT_GE(f.starts[i] - f.starts[i - 1] + kLag, c.spacing) << "write " << i;
    }
    // Spaced starts bound the writes by the time taken, not by the changes.
    const auto spacing_bound = static_cast<std::size_t>(elapsed / c.spacing) + 1;
    EXPECT_LE(f.written.size(), spacing_bound);
    EXPECT_LT(f.written.size(), static_cast<std::size_t>(kThreads * kChanges) / 4);
  }
}

// A change that comes while nothing is in flight is written at once (at
// most the spacing after the last write), and an idle writer writes nothing.
TEST(CoalescedWriter, AChangeAfterQuietIsWrittenAndQuietWritesNothing) {
  Fixture f;
  auto writer = f.make(1ms, 50ms);
  writer->changed();
  f.wait_idle(*writer);
  f.state = 7;
  writer->changed();
  f.wait_idle(*writer);
  std::this_thread::sleep_for(120ms);
  std::lock_guard lock(f.mutex);
  EXPECT_EQ(f.written, (std::vector<int>{0, 7}));
}

}  // namespace
