#include "core/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace node {
namespace {

using V = InboundRateLimiter::Verdict;
using namespace std::chrono_literals;

TEST(InboundRateLimiter, HundredPerSecondThenANewWindow) {
  InboundRateLimiter l;
  auto peer = p2p::PeerId::random();
  auto t0 = InboundRateLimiter::Clock::time_point{} + 1h;
  for (int i = 0; i < 100; ++i) ASSERT_EQ(l.check(peer, t0 + 1ms * i), V::pass) << i;
  EXPECT_EQ(l.check(peer, t0 + 999ms), V::refuse);
  EXPECT_EQ(l.check(peer, t0 + 999ms), V::refuse);
  EXPECT_EQ(l.check(peer, t0 + 1s), V::pass);
  // The new window opened at t0 + 1s.
  for (int i = 1; i < 100; ++i) ASSERT_EQ(l.check(peer, t0 + 1s), V::pass);
  EXPECT_EQ(l.check(peer, t0 + 1s + 999ms), V::refuse);
}

TEST(InboundRateLimiter, FullTablePrunesOldWindowsOrPassesUntracked) {
  InboundRateLimiter l;
  auto t0 = InboundRateLimiter::Clock::time_point{} + 1h;
  for (size_t i = 0; i < InboundRateLimiter::kMaxTracked; ++i) {
    l.check(p2p::PeerId::random(), i < 10 ? t0 : t0 + 500ms);
  }
  ASSERT_EQ(l.size(), InboundRateLimiter::kMaxTracked);
  // All windows younger than a second: the newcomer is not tracked.
  auto late = p2p::PeerId::random();
  EXPECT_EQ(l.check(late, t0 + 900ms), V::untracked);
  EXPECT_EQ(l.size(), InboundRateLimiter::kMaxTracked);
  // Ten windows are a second old now: they go, the newcomer is tracked.
  EXPECT_EQ(l.check(late, t0 + 1s), V::pass);
  EXPECT_EQ(l.size(), InboundRateLimiter::kMaxTracked - 10 + 1);
}

}  // namespace
}  // namespace node
