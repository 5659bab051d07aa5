/*
 * Drives StatusTracker through fixed sequences of evidence and compares the status, the confidence
 * and what record returns. The steps of a test share one tracker, so each expectation rests on the
 * steps before it, and adding or moving a row changes what the later rows must say. The text forms
 * of NatStatus are checked separately.
 */
#include "autonat/status_tracker.hpp"

#include <gtest/gtest.h>

namespace p2p::autonat {
namespace {

TEST(StatusTracker, ConfidenceHoldsAStatusAgainstContraryAnswers) {
  auto a = NatStatus::public_at(*Multiaddr::parse("/ip4/1.2.3.4/tcp/4001"));
  auto b = NatStatus::public_at(*Multiaddr::parse("/ip4/1.2.3.4/tcp/4002"));
  auto priv = NatStatus::private_();
  struct Step {
    NatStatus evidence;
    bool changes;
    NatStatus status;
    unsigned confidence;
  };
  // Max 3: the first answer sets the status, agreeing answers raise the
  // confidence to 3, each contrary answer takes one off, and the one that
  // finds it at 0 turns the status.
  const std::vector<Step> steps = {
      {a, true, a, 0},        {a, false, a, 1},      {a, false, a, 2},     {a, false, a, 3},
      {a, false, a, 3},       {priv, false, a, 2},   {priv, false, a, 1},  {a, false, a, 2},
      {priv, false, a, 1},    {priv, false, a, 0},   {priv, true, priv, 0}, {priv, false, priv, 1},
      {b, false, priv, 0},    {b, true, b, 0},       {NatStatus::unknown(), false, b, 0},
  };
  StatusTracker t(3);
  EXPECT_EQ(t.status(), NatStatus::unknown());
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    // Taken before record, which may replace the status; record hands back the old one only when
    // it changes.
    auto before = t.status();
    auto old = t.record(steps[i].evidence);
    EXPECT_EQ(old.has_value(), steps[i].changes);
    if (old) {
      EXPECT_EQ(*old, before);
    }
    EXPECT_EQ(t.status(), steps[i].status);
    EXPECT_EQ(t.confidence(), steps[i].confidence);
  }
}

TEST(StatusTracker, ConfirmedAtTheMaximum) {
  StatusTracker t(3);
  EXPECT_FALSE(t.confirmed());
  // The first answer sets the status at confidence 0, so three answers reach 2 and the fourth
  // reaches the maximum of 3.
  for (int i = 0; i < 3; ++i) {
    t.record(NatStatus::private_());
    EXPECT_FALSE(t.confirmed());
  }
  t.record(NatStatus::private_());
  EXPECT_TRUE(t.confirmed());
}

TEST(NatStatus, DebugForms) {
  EXPECT_EQ(NatStatus::unknown().to_string(), "Unknown");
  EXPECT_EQ(NatStatus::private_().to_string(), "Private");
  EXPECT_EQ(NatStatus::public_at(*Multiaddr::parse("/ip4/1.2.3.4/tcp/4001")).to_string(), "Public(/ip4/1.2.3.4/tcp/4001)");
}

}  // namespace
}  // namespace p2p::autonat
