#include "api/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// The pool goes (the node shuts down) while its one thread is busy and more
// work waits behind: the writes queued in order still run, in their order,
// and a caller's queued function still runs and its result still reaches the
// caller.
TEST(BlockingPool, QueuedWorkFinishesWhenThePoolGoes) {
  asio::io_context io;
  std::vector<int> written;  // touched by the pool's one thread only, until it is gone
  std::future<int> result;
  {
    api::BlockingPool pool(1);
    std::promise<void> started;
    pool.post_in_order([&started] {
      started.set_value();
      std::this_thread::sleep_for(100ms);
    });
    started.get_future().wait();
    for (int i = 0; i < 20; ++i) pool.post_in_order([&written, i] { written.push_back(i); });
    result = asio::co_spawn(
        io, [&pool]() -> asio::awaitable<int> {
          auto work = pool.run([] { return 7; });
          co_return co_await std::move(work);
        },
        asio::use_future);
    io.poll();  // the run() is handed over
    EXPECT_GT(pool.pending(), 20u);
  }
  std::vector<int> in_order(20);
  for (int i = 0; i < 20; ++i) in_order[i] = i;
  EXPECT_EQ(written, in_order);
  io.run_for(1s);
  ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(result.get(), 7);
}

// A function that hangs (a disk that does not answer) holds the pool's end
// for the drain limit, not for ever: what is still queued then is dropped,
// and the function that runs is waited for.
TEST(BlockingPool, TheDrainIsBounded) {
  auto queued_ran = std::make_shared<std::atomic<bool>>(false);
  auto hung_done = std::make_shared<std::atomic<bool>>(false);
  {
    api::BlockingPool pool(1, 50ms);
    std::promise<void> started;
    pool.post_in_order([&started, hung_done] {
      started.set_value();
      std::this_thread::sleep_for(500ms);
      *hung_done = true;
    });
    started.get_future().wait();
    pool.post_in_order([queued_ran] { *queued_ran = true; });
  }
  EXPECT_TRUE(*hung_done);
  EXPECT_FALSE(*queued_ran);
}

// The owner's wait for its files before the process ends (the pool is not
// destroyed then): it ends when the work handed over is done, or at its
// limit while a function hangs, and the pool goes on either way.
TEST(BlockingPool, DrainWaitsForTheWorkOrItsLimit) {
  api::BlockingPool pool(1, 50ms);
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    pool.post_in_order([&done] {
      std::this_thread::sleep_for(10ms);
      ++done;
    });
  }
  EXPECT_TRUE(pool.drain(5s));
  EXPECT_EQ(done.load(), 5);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  pool.post_in_order([released] { released.wait(); });
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(pool.drain(100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 100ms);
  release.set_value();
  pool.post_in_order([&done] { ++done; });
  EXPECT_TRUE(pool.drain(5s));
  EXPECT_EQ(done.load(), 6);
}

// Requests that keep coming as the node stops (an API client still adding
// exempt agents) do not hold the wait: it ends when what was handed over
// before it is done, though a function handed over afterwards still hangs.
TEST(BlockingPool, ADrainWaitsOnlyForWorkHandedOverBeforeIt) {
  api::BlockingPool pool(2, 50ms);
  std::promise<void> later_handed;
  std::shared_future<void> handed = later_handed.get_future().share();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> before_done{false};
  pool.post_in_order([handed, &before_done] {
    handed.wait();
    std::this_thread::sleep_for(20ms);
    before_done = true;
  });
  std::thread later([&] {
    std::this_thread::sleep_for(200ms);  // the drain below has begun by then
    pool.post_in_order([released] { released.wait(); });
    later_handed.set_value();
  });
  EXPECT_TRUE(pool.drain(5s));
  EXPECT_TRUE(before_done.load());
  EXPECT_GT(pool.pending(), 0u) << "the later function still hangs";
  release.set_value();
  later.join();
  EXPECT_TRUE(pool.drain(5s));
}

}  // namespace
