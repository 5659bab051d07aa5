/*
 * Exercises three ways of handing values to coroutines: a bounded queue whose senders wait for
 * room, a one-shot for a single answer, and a broadcast queue that drops old records for slow
 * readers instead of holding up the sender. Before the last test, spawned coroutines advance only
 * while the test's own thread runs the io_context, so a test can look at one that is still
 * waiting. The last test runs the context on worker threads.
 */
#include "api/queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <thread>

#include "support/run_coroutine.hpp"

namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

using test_support::run;

// With room for 2, the values 1 and 2 fill the queue and 3 has to wait. Taking 1 lets 3 in behind
// 2, so the order of sending is kept.
TEST(BoundedQueue, SenderWaitsForRoomAndFailsOnceReceiverIsGone) {
  asio::io_context io;
  auto [tx, rx] = api::make_bounded_queue<int>(io.get_executor(), 2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_FALSE(tx.try_send(3)) << "a full queue refuses without waiting";

  // A waiting send completes as soon as the receiver takes one item.
  auto blocked = asio::co_spawn(io, tx.send(3), asio::use_future);
  io.run_for(50ms);
  EXPECT_NE(blocked.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(rx.try_receive(), 1);
  // A context that ran out of work is stopped, and a further run_for would return at once without
  // this restart.
  io.restart();
  io.run_for(50ms);
  ASSERT_EQ(blocked.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(blocked.get());
  EXPECT_EQ(run(io, rx.receive()), 2);
  EXPECT_EQ(run(io, rx.receive()), 3);

  // The queue is empty by now, so the sends below fail because the receiver closed and not for
  // lack of room.
  rx.close();
  EXPECT_FALSE(run(io, tx.send(4)));
  EXPECT_FALSE(tx.try_send(4));
}

TEST(BoundedQueue, ReceiverLearnsWhenEverySenderIsGone) {
  asio::io_context io;
  auto [tx, rx] = api::make_bounded_queue<int>(io.get_executor(), 4);
  auto copy = tx;
  tx = {};
  EXPECT_TRUE(copy.try_send(1)) << "one sender copy still open";
  copy = {};
  EXPECT_EQ(run(io, rx.receive()), std::nullopt);
}

// The first send wins and a second is ignored. A sender that goes without answering gives the
// receiver nullopt, so it does not wait for ever.
TEST(OneShot, DeliversOnceOrReportsADroppedSender) {
  asio::io_context io;
  {
    auto [tx, rx] = api::make_oneshot<std::string>(io.get_executor());
    tx.send("done");
    tx.send("ignored");
    EXPECT_EQ(run(io, rx.receive()), "done");
  }
  {
    auto [tx, rx] = api::make_oneshot<std::string>(io.get_executor());
    { auto gone = std::move(tx); }
    EXPECT_EQ(run(io, rx.receive()), std::nullopt);
  }
  {
    // The waiting side gave up: answering is harmless.
    auto [tx, rx] = api::make_oneshot<std::string>(io.get_executor());
    { auto gone = std::move(rx); }
    tx.send("late");
  }
}

using Queue = api::BroadcastQueue<int>;

// send returns how many subscribers the record went to: 0 before the subscription and 1 after it.
TEST(BroadcastQueue, WithoutSubscribersRecordsAreDroppedNotKept) {
  asio::io_context io;
  auto q = std::make_shared<Queue>(4);
  EXPECT_EQ(q->send(1), 0u);
  auto sub = q->subscribe(io.get_executor());
  EXPECT_EQ(q->send(2), 1u);
  auto r = sub.try_recv();
  ASSERT_TRUE(r.item);
  EXPECT_EQ(*r.item, 2) << "a subscriber sees only what was sent after it subscribed";
  EXPECT_FALSE(sub.try_recv().item);
}

// The queue keeps 4 records, so of the 10 sent the slow reader has lost 1 to 6. Its next read
// carries no item but reports 10 - 4 = 6 skipped, and the reads after that give 7 to 10. Lag is
// counted for each subscriber: the fast one reads after every send and loses nothing.
TEST(BroadcastQueue, LaggingSubscriberSkipsTheOldestAndKeepsTheNewest) {
  asio::io_context io;
  auto q = std::make_shared<Queue>(4);
  auto slow = q->subscribe(io.get_executor());
  auto fast = q->subscribe(io.get_executor());
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(q->send(i), 2u);
    auto r = fast.try_recv();
    ASSERT_TRUE(r.item);
    EXPECT_EQ(*r.item, i);
  }
  auto lag = slow.try_recv();
  EXPECT_FALSE(lag.item);
  EXPECT_EQ(lag.skipped, 6u);
  for (int want = 7; want <= 10; ++want) {
    auto r = slow.try_recv();
    ASSERT_TRUE(r.item);
    EXPECT_EQ(*r.item, want);
  }
  EXPECT_FALSE(slow.try_recv().item);
}

TEST(BroadcastQueue, WaitingSubscriberWakesForTheNextRecordAndOnClose) {
  asio::io_context io;
  auto q = std::make_shared<Queue>(4);
  auto sub = q->subscribe(io.get_executor());
  auto got = asio::co_spawn(io, sub.recv(), asio::use_future);
  io.run_for(20ms);
  EXPECT_NE(got.wait_for(0s), std::future_status::ready);
  q->send(5);
  io.restart();
  io.run_for(100ms);
  ASSERT_EQ(got.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(got.get().item, 5);

  auto closed = asio::co_spawn(io, sub.recv(), asio::use_future);
  // Nothing runs io at this point, so the queue is closed before the spawned recv starts; it must
  // report the close instead of waiting.
  q->close();
  io.restart();
  io.run_for(100ms);
  ASSERT_EQ(closed.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(closed.get().closed);
}

TEST(BroadcastQueue, SubscriptionLeavesWhenDropped) {
  asio::io_context io;
  auto q = std::make_shared<Queue>(4);
  {
    auto a = q->subscribe(io.get_executor());
    auto b = q->subscribe(io.get_executor());
    EXPECT_EQ(q->subscriber_count(), 2u);
  }
  EXPECT_EQ(q->subscriber_count(), 0u);
}

// Many threads send while subscribers on other threads read: each subscriber
// that keeps up sees every record once, in order.
TEST(BroadcastQueue, ConcurrentSendersAndReadersKeepOrder) {
  asio::io_context io;
  auto q = std::make_shared<api::BroadcastQueue<std::uint64_t>>(1024);
  constexpr int kSubs = 4;
  constexpr std::uint64_t kCount = 20000;
  std::vector<std::future<std::uint64_t>> results;
  // All subscriptions are made before the first send, so each reader can expect its records to
  // start at 0.
  for (int s = 0; s < kSubs; ++s) {
    // The lambda holds a share of the subscription, which keeps it alive after this turn of the
    // loop ends.
    auto sub = std::make_shared<api::BroadcastQueue<std::uint64_t>::Subscription>(q->subscribe(io.get_executor()));
    results.push_back(asio::co_spawn(
        io,
        [sub]() -> asio::awaitable<std::uint64_t> {
          std::uint64_t next = 0, skipped = 0;
          // next counts records read and skipped those lost, so their sum is the value due next:
          // after 5 read and 3 skipped, the next item must be 8. Counting the lost ones also lets
          // a lagging reader reach the end.
          while (next + skipped < kCount) {
            auto r = co_await sub->recv();
            if (r.skipped) skipped += r.skipped;
            if (r.item) {
              // A count of skipped records cannot exceed kCount, so ~0ull is free to mark a record
              // out of order.
              if (*r.item != next + skipped) co_return ~0ull;
              ++next;
            }
          }
          co_return skipped;
        },
        asio::use_future));
  }
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t) workers.emplace_back([&] { io.run(); });
  // This one loop does all the sending, and its order is the one the readers check.
  for (std::uint64_t i = 0; i < kCount; ++i) {
    q->send(i);
    if (i % 512 == 0) std::this_thread::sleep_for(1ms);  // let readers keep up
  }
  for (auto& f : results) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_NE(f.get(), ~0ull) << "records out of order";
  }
  io.stop();
  for (auto& w : workers) w.join();
}

}  // namespace
