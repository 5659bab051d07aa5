#include "services/mpp_ledger.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace services::mpp {
namespace {

const std::string kAgentA = std::string(64, 'a');
const std::string kAgentB = std::string(64, 'b');

MppChallenge challenge(std::string reference, std::uint64_t now) {
  return MppChallenge{"recipient", "mint", std::move(reference), 1000000, now + kChallengeLifetimeSecs};
}

TEST(StampedTable, StampOrderAndReplacement) {
  StampedTable<int> t;
  t.put("b", 2, 20);
  t.put("a", 1, 10);
  t.put("c", 3, 30);
  t.put("b", 5, 50);  // a replacement moves the key to its new stamp
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.find("b")->value, 5);
  EXPECT_EQ(t.find("b")->stamp, 50u);
  std::vector<std::string> gone;
  t.erase_before(50, [&](const StampedTable<int>::Entry& e) { gone.push_back(std::to_string(e.value)); });
  EXPECT_EQ(gone, (std::vector<std::string>{"1", "3"}));  // earliest first; "b" (50) stays
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.take("b")->value, 5);
  EXPECT_FALSE(t.erase("b"));
  EXPECT_EQ(t.size(), 0u);
}

TEST(PendingChallenges, IssuingPurgesWhatIsOlderThan180Seconds) {
  const std::uint64_t t = 10000;
  PendingChallenges p;
  EXPECT_TRUE(p.issue(challenge("r1", t), t, std::nullopt, "a"));
  EXPECT_TRUE(p.issue(challenge("r2", t + 180), t + 180, std::nullopt, "a"));
  EXPECT_TRUE(p.find_for("r1", kAgentA));  // 180 s old: kept
  EXPECT_TRUE(p.issue(challenge("r3", t + 181), t + 181, std::nullopt, "a"));
  EXPECT_FALSE(p.find_for("r1", kAgentA));  // 181 s old: gone
  EXPECT_TRUE(p.find_for("r2", kAgentA));
  EXPECT_EQ(p.size(), 2u);
  p.remove("r2");
  EXPECT_FALSE(p.find_for("r2", kAgentA));
}

TEST(PendingChallenges, EarlyClockPurgesNothing) {
  PendingChallenges p;
  EXPECT_TRUE(p.issue(challenge("r1", 0), 0, std::nullopt, "a"));
  EXPECT_TRUE(p.issue(challenge("r2", 179), 179, std::nullopt, "a"));
  EXPECT_EQ(p.size(), 2u);
}

TEST(PendingChallenges, BoundChallengesServeTheirAgentOnly) {
  PendingChallenges p;
  EXPECT_TRUE(p.issue(challenge("bound", 5), 5, kAgentA, "a"));
  EXPECT_TRUE(p.issue(challenge("open", 5), 5, std::nullopt, "a"));
  auto found = p.find_for("bound", kAgentA);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, challenge("bound", 5));
  EXPECT_FALSE(p.find_for("bound", kAgentB));
  EXPECT_TRUE(p.find_for("open", kAgentA));
  EXPECT_TRUE(p.find_for("open", kAgentB));
}

// A full table or a full share refuses the new challenge and keeps every
// one it holds: each may be the one an agent is paying right now.
TEST(PendingChallenges, FullTablesAndSharesRefuseAndKeepWhatTheyHold) {
  const PendingChallenges::Limits limits{.bound = 4, .per_agent = 2, .anonymous = 3, .per_address = 2};
  const std::string kAgentC = std::string(64, 'c');
  PendingChallenges p(limits);
  const struct {
    const char* reference;
    std::optional<std::string> agent;
    const char* address;
    std::optional<Errc> refused;
  } cases[] = {
      {"a1", kAgentA, "x", std::nullopt},
      {"a2", kAgentA, "x", std::nullopt},
      {"a3", kAgentA, "y", Errc::agent_full},  // the agent's share; the address does not matter
      {"b1", kAgentB, "x", std::nullopt},
      {"b2", kAgentB, "x", std::nullopt},
      {"c1", kAgentC, "x", Errc::bound_full},
      {"x1", std::nullopt, "x", std::nullopt},  // the bound challenges take no anonymous room
      {"x2", std::nullopt, "x", std::nullopt},
      {"x3", std::nullopt, "x", Errc::address_full},
      {"y1", std::nullopt, "y", std::nullopt},
      {"z1", std::nullopt, "z", Errc::anonymous_full},
  };
  for (const auto& c : cases) {
    auto issued = p.issue(challenge(c.reference, 100), 100, c.agent, c.address);
    if (c.refused) {
      ASSERT_FALSE(issued) << c.reference;
      EXPECT_EQ(issued.error().kind(), *c.refused) << c.reference;
      EXPECT_FALSE(p.find_for(c.reference, c.agent.value_or(kAgentA))) << c.reference;
    } else {
      EXPECT_TRUE(issued) << c.reference;
    }
  }
  EXPECT_EQ(p.size(), 7u);
  for (const char* kept : {"a1", "a2"}) EXPECT_TRUE(p.find_for(kept, kAgentA)) << kept;
  for (const char* kept : {"b1", "b2"}) EXPECT_TRUE(p.find_for(kept, kAgentB)) << kept;
  for (const char* kept : {"x1", "x2", "y1"}) EXPECT_TRUE(p.find_for(kept, kAgentC)) << kept;

  // A proven challenge frees its owner's share.
  p.remove("a1");
  EXPECT_TRUE(p.issue(challenge("a4", 101), 101, kAgentA, "x"));
  p.remove("x1");
  EXPECT_TRUE(p.issue(challenge("x4", 101), 101, std::nullopt, "x"));
  // Past 180 s everything issued at 100 goes, and the shares with it.
  EXPECT_TRUE(p.issue(challenge("z2", 281), 281, std::nullopt, "z"));
  EXPECT_EQ(p.size(), 3u);  // a4, x4 and z2
  EXPECT_TRUE(p.issue(challenge("c2", 282), 282, kAgentC, "x"));
  EXPECT_TRUE(p.issue(challenge("x5", 282), 282, std::nullopt, "x"));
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

// A full ledger keeps every agent inside its paid period; it only says
// that no further agent can be recorded until an entry lapses.
TEST(PaymentLedger, AFullLedgerDropsNobodyAndSaysSo) {
  const std::string kAgentC = std::string(64, 'c');
  PaymentLedger l(2);
  EXPECT_TRUE(l.has_room(1000));
  ASSERT_TRUE(l.accept(kAgentA, "s1", 1000));
  ASSERT_TRUE(l.accept(kAgentB, "s2", 2000));
  EXPECT_FALSE(l.has_room(3000));
  // A payment of a challenge issued while there was room still lands, and
  // nobody is dropped for it.
  ASSERT_TRUE(l.accept(kAgentC, "s3", 3000));
  for (const auto* agent : {&kAgentA, &kAgentB, &kAgentC}) EXPECT_TRUE(l.covers(*agent, 3000));
  EXPECT_TRUE(l.signature_used("s1"));
  // A day after A's payment, A and its transaction lapse; room again only
  // once the table is below its bound.
  EXPECT_FALSE(l.has_room(1000 + 86400));
  EXPECT_FALSE(l.covers(kAgentA, 1000 + 86400));
  EXPECT_TRUE(l.has_room(2000 + 86400));
  EXPECT_FALSE(l.paid_at(kAgentA));
  EXPECT_FALSE(l.signature_used("s2"));
  EXPECT_TRUE(l.signature_used("s3"));
  EXPECT_TRUE(l.covers(kAgentC, 2000 + 86400));
}

}  // namespace
}  // namespace services::mpp
