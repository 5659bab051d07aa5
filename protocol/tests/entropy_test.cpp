/*
 * Checks the four entropies computed from a batch and its timestamps, and the anomaly score made
 * from them. Timestamps are judged by the gaps between them, bids by the size class of their
 * magnitude, and selections and verifiers by how often an agent repeats. An entropy is absent when
 * there are too few samples, and then adds nothing to the score. Low entropy raises the score, so
 * uniform behaviour scores high and varied behaviour scores 0.
 */
#include "protocol/entropy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

namespace protocol {
namespace {

using cbor::int128;

BehaviorBatch with_bids(std::vector<int128> values) {
  BehaviorBatch b;
  for (auto v : values) b.bid_values.push_back(BidValueEntry{{}, {}, v, 0});
  return b;
}

// Both lists share one entry type, so the flag just picks which of them is filled.
BehaviorBatch with_selections(std::vector<uint8_t> agents, bool verifiers = false) {
  BehaviorBatch b;
  for (auto a : agents) {
    TaskSelectionEntry e;
    e.agent.fill(a);
    (verifiers ? b.verifier_ids : b.task_selections).push_back(e);
  }
  return b;
}

// Presence is compared first so that `got` is dereferenced only when it holds a value. The fatal
// check leaves this helper alone; the calling test goes on. The tolerance absorbs rounding in the
// logarithms.
void expect_opt(const std::optional<double>& got, std::optional<double> want, const char* what) {
  ASSERT_EQ(got.has_value(), want.has_value()) << what;
  if (want) {
    EXPECT_NEAR(*got, *want, 1e-12) << what;
  }
}

TEST(Entropy, Table) {
  // Shifted as unsigned because 2^127 does not fit the signed type.
  const int128 kMin = static_cast<int128>(static_cast<cbor::uint128>(1) << 127);  // -2^127
  // The expected scores add up shortfall times weight: (2.0 - ht) * 0.35, (1.5 - hb) * 0.2, (1.5 -
  // hs) * 0.3 and (1.0 - hv) * 0.15, each no lower than 0. So hb = 1.0 gives 0.5 * 0.2 = 0.1.
  // Doubling gaps 1, 2, 4, 8 fall into four buckets, giving 2 bits and no score.
  struct Case {
    const char* name;
    BehaviorBatch batch;
    std::vector<uint64_t> timestamps;
    std::optional<double> ht, hb, hs, hv;
    double anomaly;
  } cases[] = {
      {"nothing", {}, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0.0},
      {"three timestamps", {}, {1, 5, 9}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0.0},
      {"four equal timestamps", {}, {10, 10, 10, 10}, 0.0, std::nullopt, std::nullopt, std::nullopt, 0.7},
      {"doubling gaps", {}, {0, 1, 3, 7, 15}, 2.0, std::nullopt, std::nullopt, std::nullopt, 0.0},
      {"doubling gaps unsorted", {}, {15, 3, 0, 7, 1}, 2.0, std::nullopt, std::nullopt, std::nullopt, 0.0},
      // Gaps 0 and 1 share bucket 0, 2 and 3 bucket 1.
      {"gaps 0 1 2 3", {}, {0, 0, 1, 3, 6}, 1.0, std::nullopt, std::nullopt, std::nullopt, 0.35},
      {"four zero bids", with_bids({0, 0, 0, 0}), {}, std::nullopt, 0.0, std::nullopt, std::nullopt, 0.3},
      {"bids of one sign-blind bucket", with_bids({1, -1, 1, -1}), {}, std::nullopt, 0.0, std::nullopt, std::nullopt,
       0.3},
      {"bids 1 2 4 8", with_bids({1, 2, 4, 8}), {}, std::nullopt, 2.0, std::nullopt, std::nullopt, 0.0},
      // Zero has its own bucket apart from bucket 0 (the magnitude 1).
      {"bids 0 and 1", with_bids({0, 1, 0, 1}), {}, std::nullopt, 1.0, std::nullopt, std::nullopt, 0.1},
      // -2^127 has magnitude 2^127 (bucket 127); +-(2^127 - 1) share bucket 126.
      {"extreme bids", with_bids({kMin, kMin + 1, -(kMin + 1), 1}), {}, std::nullopt, 1.5, std::nullopt,
       std::nullopt, 0.0},
      {"three bids", with_bids({1, 2, 3}), {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0.0},
      {"same agent selected", with_selections({7, 7, 7, 7}), {}, std::nullopt, std::nullopt, 0.0, std::nullopt, 0.45},
      {"four agents selected", with_selections({1, 2, 3, 4}), {}, std::nullopt, std::nullopt, 2.0, std::nullopt, 0.0},
      {"same verifier", with_selections({7, 7, 7, 7}, true), {}, std::nullopt, std::nullopt, std::nullopt, 0.0, 0.15},
  };
  // Not const, since the loop sets the id and epoch that must reappear in the result.
  for (auto& c : cases) {
    c.batch.agent_id.fill(0x33);
    c.batch.epoch_number = 20001;
    auto v = entropy::compute(c.batch, c.timestamps, entropy::kNodeParams);
    expect_opt(v.ht, c.ht, c.name);
    expect_opt(v.hb, c.hb, c.name);
    expect_opt(v.hs, c.hs, c.name);
    expect_opt(v.hv, c.hv, c.name);
    EXPECT_NEAR(v.anomaly, c.anomaly, 1e-12) << c.name;
    // The counts are raw sizes, filled in even when the entropy is absent: three bids give no hb
    // but n_hb = 3. For ht it is timestamps that are counted, not gaps.
    EXPECT_EQ(v.n_ht, c.timestamps.size()) << c.name;
    EXPECT_EQ(v.n_hb, c.batch.bid_values.size()) << c.name;
    EXPECT_EQ(v.n_hs, c.batch.task_selections.size()) << c.name;
    EXPECT_EQ(v.n_hv, c.batch.verifier_ids.size()) << c.name;
    EXPECT_EQ(v.agent_id, c.batch.agent_id) << c.name;
    EXPECT_EQ(v.epoch, 20001u) << c.name;
  }
}

TEST(Entropy, MaximalAnomaly) {
  BehaviorBatch b = with_bids({5, 5, 5, 5});
  for (int i = 0; i < 4; ++i) {
    TaskSelectionEntry e;
    b.task_selections.push_back(e);
    b.verifier_ids.push_back(e);
  }
  auto v = entropy::compute(b, std::vector<uint64_t>{1, 1, 1, 1}, entropy::kNodeParams);
  // The four shares at zero entropy are 0.7 + 0.3 + 0.45 + 0.15, so the score is not capped at 1.
  EXPECT_NEAR(v.anomaly, 1.6, 1e-12);
}

TEST(Entropy, MinSamplesZero) {
  EntropyParams p = entropy::kNodeParams;
  p.min_samples = 0;
  auto v = entropy::compute(BehaviorBatch{}, std::vector<uint64_t>{5}, p);
  expect_opt(v.hb, 0.0, "hb");
  expect_opt(v.hs, 0.0, "hs");
  expect_opt(v.ht, std::nullopt, "ht still needs two timestamps");
  EXPECT_NEAR(v.anomaly, 1.5 * 0.2 + 1.5 * 0.3 + 1.0 * 0.15, 1e-12);
}

TEST(Entropy, ShannonBytes32) {
  hash::Digest a{}, b{};
  b[0] = 1;
  EXPECT_EQ(entropy::shannon_entropy_bytes32({}), 0.0);
  EXPECT_EQ(entropy::shannon_entropy_bytes32(std::vector<hash::Digest>{a, a}), 0.0);
  EXPECT_NEAR(entropy::shannon_entropy_bytes32(std::vector<hash::Digest>{a, b}), 1.0, 1e-12);
  // Shares of 3/4 and 1/4: 0.75 * log2(4/3) + 0.25 * 2 is about 0.811 bits.
  EXPECT_NEAR(entropy::shannon_entropy_bytes32(std::vector<hash::Digest>{a, a, a, b}), 0.8112781244591328, 1e-12);
}

}  // namespace
}  // namespace protocol
