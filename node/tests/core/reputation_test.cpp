// The reputation tracker: truncated running means, idle decay and the bound
// on its table.
#include "core/reputation.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace node {
namespace {

AgentId numbered_agent(uint8_t n) {
  AgentId a{};
  a[0] = n;
  return a;
}

TEST(ReputationTracker, MeansAreTruncatedRunningMeans) {
  struct Score {
    int8_t score;
    uint8_t role;
  };
  struct Case {
    const char* what;
    std::vector<Score> scores;
    int64_t reliability;
    int64_t notary_accuracy;
    uint32_t total_tasks;
    uint32_t notary_count;
  };
  const Case cases[] = {
      {"one score", {{50, 0}}, 50000, 0, 1, 0},
      {"a second score pulls the mean back", {{50, 0}, {-50, 0}}, 0, 0, 2, 0},
      {"truncated at every step", {{1, 0}, {0, 0}, {0, 0}}, 333, 0, 3, 0},
      {"toward zero, not down", {{-1, 0}, {0, 0}, {0, 0}}, -333, 0, 3, 0},
      {"extremes", {{100, 0}, {-100, 0}, {100, 0}}, 33333, 0, 3, 0},
      {"the notary role moves only the notary mean", {{80, 1}}, 0, 80000, 0, 1},
      {"both roles", {{10, 0}, {-20, 1}, {30, 1}}, 10000, 5000, 1, 2},
  };
  for (const auto& c : cases) {
    ReputationTracker t;
    for (const auto& s : c.scores) t.apply_feedback(numbered_agent(1), s.score, s.role, 7);
    const ReputationVector* v = t.find(numbered_agent(1));
    ASSERT_NE(v, nullptr) << c.what;
    EXPECT_EQ(v->reliability, c.reliability) << c.what;
    EXPECT_EQ(v->cooperation, c.reliability) << c.what;
    EXPECT_EQ(v->notary_accuracy, c.notary_accuracy) << c.what;
    EXPECT_EQ(v->total_tasks, c.total_tasks) << c.what;
    EXPECT_EQ(v->notary_count, c.notary_count) << c.what;
    EXPECT_EQ(v->last_active_epoch, 7u) << c.what;
    EXPECT_EQ(v->total_disputes, 0u) << c.what;
  }
}

TEST(ReputationTracker, IntermediateMeansOfASequence) {
  ReputationTracker t;
  const int64_t expected[] = {1000, 500, 333};
  const int8_t scores[] = {1, 0, 0};
  for (int i = 0; i < 3; ++i) {
    t.apply_feedback(numbered_agent(1), scores[i], 0, 1);
    EXPECT_EQ(t.find(numbered_agent(1))->reliability, expected[i]) << i;
  }
}

TEST(ReputationTracker, ActivityAndDisputes) {
  ReputationTracker t;
  EXPECT_EQ(t.find(numbered_agent(1)), nullptr);
  t.record_activity(numbered_agent(1), 9);
  t.record_activity(numbered_agent(1), 4);  // an older epoch never moves it back
  t.apply_feedback(numbered_agent(1), 10, 0, 3);
  EXPECT_EQ(t.find(numbered_agent(1))->last_active_epoch, 9u);
  t.record_dispute(numbered_agent(2));
  t.record_dispute(numbered_agent(2));
  const ReputationVector* v = t.find(numbered_agent(2));
  ASSERT_NE(v, nullptr) << "a dispute creates the sender's vector";
  EXPECT_EQ(v->total_disputes, 2u);
  EXPECT_EQ(v->last_active_epoch, 0u);
  EXPECT_EQ(v->agent_id, numbered_agent(2));
}

// One agent with the given mean, last active in `last`, taken through
// boundaries from `from` to each of `to`: its mean after each.
std::vector<int64_t> decay(int64_t mean_score, uint64_t last, uint64_t from, std::vector<uint64_t> to) {
  ReputationTracker t;
  t.advance_epoch(from);
  t.apply_feedback(numbered_agent(1), static_cast<int8_t>(mean_score), 0, last);
  t.apply_feedback(numbered_agent(1), static_cast<int8_t>(mean_score), 1, last);
  std::vector<int64_t> out;
  for (uint64_t e : to) {
    t.advance_epoch(e);
    const ReputationVector* v = t.find(numbered_agent(1));
    EXPECT_EQ(v->reliability, v->cooperation);
    EXPECT_EQ(v->reliability, v->notary_accuracy);
    out.push_back(v->reliability);
  }
  return out;
}

TEST(ReputationTracker, IdleAgentsDecayAfterSixEpochs) {
  // Last active in 100: kept through the boundaries to 101..106, one 95/100
  // step at 107 and at each later one.
  EXPECT_EQ(decay(100, 100, 100, {101, 102, 103, 104, 105, 106, 107, 108, 109}),
            (std::vector<int64_t>{100000, 100000, 100000, 100000, 100000, 100000, 95000, 90250, 85737}));
  // One boundary over many epochs takes all the missed steps at once (but
  // never more than the agent has been idle past its grace).
  EXPECT_EQ(decay(100, 100, 100, {109}), (std::vector<int64_t>{85737}));
  // The first boundary after start counts every epoch since 0.
  EXPECT_EQ(decay(100, 100, 0, {108}), (std::vector<int64_t>{90250}));
  // An agent active later than the boundary's epoch is not idle at all.
  EXPECT_EQ(decay(100, 200, 100, {150}), (std::vector<int64_t>{100000}));
  // Each step truncates toward zero: -85737.5 gives -85737, not -85738.
  EXPECT_EQ(decay(-100, 100, 100, {109}), (std::vector<int64_t>{-85737}));
  // Long absences wear every mean down to 0 and no further.
  EXPECT_EQ(decay(-100, 1, 1, {100000}), (std::vector<int64_t>{0}));
  // Truncation toward zero: small values die out.
  EXPECT_EQ(decay(1, 1, 8, {9}), (std::vector<int64_t>{950}));
}

TEST(ReputationTracker, AFullTableEvictsTheAgentIdleLongest) {
  ReputationTracker t(3);
  t.record_activity(numbered_agent(1), 5);
  t.record_activity(numbered_agent(2), 3);
  t.record_activity(numbered_agent(3), 9);
  t.record_activity(numbered_agent(2), 10);  // agent 2 is active again: agent 1 is now the oldest
  t.apply_feedback(numbered_agent(4), 50, 0, 10);
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.find(numbered_agent(1)), nullptr);
  for (uint8_t n : {2, 3, 4}) EXPECT_NE(t.find(numbered_agent(n)), nullptr) << int(n);
  // Known agents never evict anyone.
  t.apply_feedback(numbered_agent(3), 10, 0, 11);
  t.record_dispute(numbered_agent(2));
  EXPECT_EQ(t.size(), 3u);
  for (uint8_t n : {2, 3, 4}) EXPECT_NE(t.find(numbered_agent(n)), nullptr) << int(n);
  // Feedback counts as activity: agent 3 (rated in 11) outlives agents 2 and
  // 4 (last active in 10), of which the lower id goes first.
  t.record_activity(numbered_agent(5), 12);
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.find(numbered_agent(2)), nullptr);
  for (uint8_t n : {3, 4, 5}) EXPECT_NE(t.find(numbered_agent(n)), nullptr) << int(n);
}

}  // namespace
}  // namespace node
