#include "services/mpp_ledger.hpp"

#include <gtest/gtest.h>

#include <string>

namespace services::mpp {
namespace {

const std::string kAgentA = std::string(64, 'a');
const std::string kAgentB = std::string(64, 'b');

MppChallenge challenge(std::string reference, std::uint64_t now) {
  return MppChallenge{"recipient", "mint", std::move(reference), 1000000, now + kChallengeLifetimeSecs};
}

TEST(StampedTable, FullTableDropsTheEarliestStamp) {
  StampedTable<int> t(3);
  t.put("b", 2, 20);
  t.put("a", 1, 10);
  t.put("c", 3, 30);
  t.put("d", 4, 40);  // "a" goes: the earliest stamp, not the first inserted
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.find("a"), nullptr);
  ASSERT_NE(t.find("b"), nullptr);
  t.put("b", 5, 50);  // a replacement takes no extra room
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.find("b")->value, 5);
  EXPECT_EQ(t.find("b")->stamp, 50u);
  t.put("e", 6, 60);  // "c" is now the earliest
  EXPECT_EQ(t.find("c"), nullptr);
  t.erase_before(50);
  EXPECT_EQ(t.size(), 2u);  // "b" (50) and "e" (60) stay
  EXPECT_NE(t.find("b"), nullptr);
  EXPECT_TRUE(t.erase("e"));
  EXPECT_FALSE(t.erase("e"));
  EXPECT_EQ(t.size(), 1u);
}

TEST(PendingChallenges, IssuingPurgesWhatIsOlderThan180Seconds) {
  const std::uint64_t t = 10000;
  PendingChallenges p;
  p.issue(challenge("r1", t), t, std::nullopt);
  p.issue(challenge("r2", t + 180), t + 180, std::nullopt);
  EXPECT_TRUE(p.find_for("r1", kAgentA));  // 180 s old: kept
  p.issue(challenge("r3", t + 181), t + 181, std::nullopt);
  EXPECT_FALSE(p.find_for("r1", kAgentA));  // 181 s old: gone
  EXPECT_TRUE(p.find_for("r2", kAgentA));
  EXPECT_EQ(p.size(), 2u);
  p.remove("r2");
  EXPECT_FALSE(p.find_for("r2", kAgentA));
}

TEST(PendingChallenges, EarlyClockPurgesNothing) {
  PendingChallenges p;
  p.issue(challenge("r1", 0), 0, std::nullopt);
  p.issue(challenge("r2", 179), 179, std::nullopt);
  EXPECT_EQ(p.size(), 2u);
}

TEST(PendingChallenges, BoundChallengesServeTheirAgentOnly) {
  PendingChallenges p;
  p.issue(challenge("bound", 5), 5, kAgentA);
  p.issue(challenge("open", 5), 5, std::nullopt);
  auto found = p.find_for("bound", kAgentA);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, challenge("bound", 5));
  EXPECT_FALSE(p.find_for("bound", kAgentB));
  EXPECT_TRUE(p.find_for("open", kAgentA));
  EXPECT_TRUE(p.find_for("open", kAgentB));
}

TEST(PendingChallenges, BoundedOldestFirst) {
  PendingChallenges p(2);
  p.issue(challenge("r1", 100), 100, std::nullopt);
  p.issue(challenge("r2", 101), 101, std::nullopt);
  p.issue(challenge("r3", 102), 102, std::nullopt);
  EXPECT_EQ(p.size(), 2u);
  EXPECT_FALSE(p.find_for("r1", kAgentA));
  EXPECT_TRUE(p.find_for("r3", kAgentA));
}

TEST(PaymentLedger, ADayFromTheAcceptedPayment) {
  const std::uint64_t t = 1'700'000'000;
  PaymentLedger l;
  EXPECT_FALSE(l.covers(kAgentA, t));
  ASSERT_TRUE(l.accept(kAgentA, "sig1", t));
  EXPECT_EQ(l.paid_at(kAgentA), t);
  const struct {
    std::uint64_t now;
    bool covered;
  } cases[] = {{t - 5, true}, {t, true}, {t + 86399, true}, {t + 86400, false}, {t + 999999, false}};
  for (const auto& c : cases) EXPECT_EQ(l.covers(kAgentA, c.now), c.covered) << c.now - t;
  EXPECT_FALSE(l.covers(kAgentB, t));
  // A later payment starts a new day.
  ASSERT_TRUE(l.accept(kAgentA, "sig2", t + 86400));
  EXPECT_TRUE(l.covers(kAgentA, t + 86400 + 86399));
}

TEST(PaymentLedger, ATransactionPaysOnce) {
  PaymentLedger l;
  ASSERT_TRUE(l.accept(kAgentA, "sig", 1000));
  EXPECT_TRUE(l.signature_used("sig"));
  EXPECT_FALSE(l.accept(kAgentB, "sig", 1001));
  EXPECT_FALSE(l.covers(kAgentB, 1001));
  EXPECT_EQ(l.paid_at(kAgentA), 1000u);
  EXPECT_FALSE(l.signature_used("other"));
}

TEST(PaymentLedger, LapsedEntriesAndTheOldestGo) {
  PaymentLedger l(2);
  ASSERT_TRUE(l.accept(kAgentA, "s1", 1000));
  ASSERT_TRUE(l.accept(kAgentB, "s2", 2000));
  ASSERT_TRUE(l.accept(std::string(64, 'c'), "s3", 3000));  // full: A and s1 go
  EXPECT_FALSE(l.paid_at(kAgentA));
  EXPECT_FALSE(l.signature_used("s1"));
  EXPECT_TRUE(l.paid_at(kAgentB));
  // A day after B's payment, B's entry and its signature have lapsed.
  ASSERT_TRUE(l.accept(kAgentA, "s4", 2000 + 86400));
  EXPECT_FALSE(l.paid_at(kAgentB));
  EXPECT_FALSE(l.signature_used("s2"));
  EXPECT_TRUE(l.signature_used("s3"));
}

}  // namespace
}  // namespace services::mpp
