#include "services/mpp_ledger.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace services::mpp {
namespace {

const std::string kAgentA = std::string(64, 'a');
const std::string kAgentB = std::string(64, 'b');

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

TEST(PaymentLedger, ADayFromTheAcceptedPayment) {
  const std::uint64_t t = 1'700'000'000;
  PaymentLedger l;
  EXPECT_FALSE(l.covers(kAgentA, t));
  ASSERT_EQ(PaymentLedger::Acceptance::accepted, l.accept(kAgentA, "sig1", "ref-sig1", t));
  EXPECT_EQ(l.paid_at(kAgentA), t);
  const struct {
    std::uint64_t now;
    bool covered;
  } cases[] = {{t - 5, true}, {t, true}, {t + 86399, true}, {t + 86400, false}, {t + 999999, false}};
  for (const auto& c : cases) EXPECT_EQ(l.covers(kAgentA, c.now), c.covered) << c.now - t;
  EXPECT_FALSE(l.covers(kAgentB, t));
  // A later payment starts a new day.
  ASSERT_EQ(PaymentLedger::Acceptance::accepted, l.accept(kAgentA, "sig2", "ref-sig2", t + 86400));
  EXPECT_TRUE(l.covers(kAgentA, t + 86400 + 86399));
}

// One transaction pays one challenge, and a proven challenge pays nothing
// more, whoever brings it and with whatever transaction.
TEST(PaymentLedger, ATransactionAndAChallengePayOnce) {
  using A = PaymentLedger::Acceptance;
  PaymentLedger l;
  ASSERT_EQ(l.accept(kAgentA, "sig", "ref", 1000), A::accepted);
  EXPECT_TRUE(l.signature_used("sig"));
  EXPECT_TRUE(l.reference_used("ref"));
  const struct {
    const char* name;
    const std::string& agent;
    const char* sig;
    const char* reference;
    A answer;
  } cases[] = {
      {"the transaction again, another challenge", kAgentB, "sig", "ref2", A::transaction_used},
      {"the transaction again, the same challenge", kAgentA, "sig", "ref", A::transaction_used},
      {"another transaction, the proven challenge", kAgentB, "sig2", "ref", A::reference_used},
  };
  for (const auto& c : cases) EXPECT_EQ(l.accept(c.agent, c.sig, c.reference, 1001), c.answer) << c.name;
  EXPECT_FALSE(l.covers(kAgentB, 1001));
  EXPECT_EQ(l.paid_at(kAgentA), 1000u);
  EXPECT_FALSE(l.signature_used("sig2"));
  EXPECT_FALSE(l.reference_used("ref2"));
  // Forgotten with the payment's day, when the challenge is long dead.
  EXPECT_EQ(l.accept(kAgentB, "sig3", "ref3", 1000 + 86400), A::accepted);
  EXPECT_FALSE(l.reference_used("ref"));
}

// A full ledger keeps every agent inside its paid period; it only says
// that no further agent can be recorded until an entry lapses.
TEST(PaymentLedger, AFullLedgerDropsNobodyAndSaysSo) {
  const std::string kAgentC = std::string(64, 'c');
  PaymentLedger l(2);
  EXPECT_TRUE(l.has_room(1000));
  ASSERT_EQ(PaymentLedger::Acceptance::accepted, l.accept(kAgentA, "s1", "ref-s1", 1000));
  ASSERT_EQ(PaymentLedger::Acceptance::accepted, l.accept(kAgentB, "s2", "ref-s2", 2000));
  EXPECT_FALSE(l.has_room(3000));
  // A payment of a challenge issued while there was room still lands, and
  // nobody is dropped for it.
  ASSERT_EQ(PaymentLedger::Acceptance::accepted, l.accept(kAgentC, "s3", "ref-s3", 3000));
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
