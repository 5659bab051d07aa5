#include "relay/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <string>

namespace p2p::relay::detail {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(RelayRateLimiter, BurstThenOneEveryStep) {
  // 30 per 120 s: all 30 at once, then one every 4 s.
  RateLimiter<std::string> l(30, 120s);
  auto t = Clock::time_point{} + 1000s;
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(l.try_take("a", t)) << i;
  EXPECT_FALSE(l.try_take("a", t));
  EXPECT_FALSE(l.try_take("a", t + 3s));
  EXPECT_TRUE(l.try_take("a", t + 4s));
  EXPECT_FALSE(l.try_take("a", t + 4s));
  // Other keys have their own allowance.
  EXPECT_TRUE(l.try_take("b", t));
  // A whole interval later the burst is back.
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(l.try_take("a", t + 4s + 120s)) << i;
  EXPECT_FALSE(l.try_take("a", t + 4s + 120s));
}

TEST(RelayRateLimiter, TableIsBoundedAndForgetsIdleKeys) {
  RateLimiter<int> l(1, 10s, 2);
  auto t = Clock::time_point{} + 1000s;
  EXPECT_TRUE(l.try_take(1, t));
  EXPECT_TRUE(l.try_take(2, t));
  // Both keys still owe time: a third is refused rather than tracked.
  EXPECT_FALSE(l.try_take(3, t + 1s));
  EXPECT_EQ(l.keys(), 2u);
  // Once they are idle again they are forgotten and make room.
  EXPECT_TRUE(l.try_take(3, t + 11s));
  EXPECT_EQ(l.keys(), 1u);
}

TEST(RelayRateLimiter, ZeroAllowsNothing) {
  RateLimiter<int> l(0, 10s);
  EXPECT_FALSE(l.try_take(1, Clock::now()));
}

}  // namespace
}  // namespace p2p::relay::detail
