/*
 * Turns one agent's batch of behaviour into up to four Shannon entropies, in bits, and one anomaly
 * score. Timestamp gaps and bid sizes are first grouped by power of two, while task and verifier
 * ids are counted as they stand. Each set of counts then goes through the same entropy formula. A
 * measure with too few samples is not assigned and adds nothing to the score.
 */
#include "protocol/entropy.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace protocol::entropy {
namespace {

// Bids of 0 have no logarithm; they form a bucket of their own, apart from
// the 128 magnitude buckets.
constexpr uint32_t kZeroBidBucket = 4294967295u;

// Counts of 2, 1 and 1 with a total of 4 give 0.5 + 0.5 + 0.5 = 1.5 bits. The counts must be
// non-zero and add up to total: a count of 0 would multiply 0 by minus infinity and turn the sum
// into NaN.
template <class Counts>
double entropy_of_counts(const Counts& counts, double total) {
  double h = 0.0;
  for (const auto& [key, c] : counts) {
    double p = static_cast<double>(c) / total;
    h -= p * std::log2(p);
  }
  // -0.0 for a single bucket reads better as 0.0.
  return h == 0.0 ? 0.0 : h;
}

// v must not be 0, which has no highest bit; compute sorts zero bids out beforehand. 1000 has a
// bit width of 10 and gives 9, and 2^64 has a high half of 1 and gives 64 + 0.
uint32_t floor_log2(cbor::uint128 v) {
  uint64_t hi = static_cast<uint64_t>(v >> 64);
  if (hi) return 64 + static_cast<uint32_t>(std::bit_width(hi) - 1);
  return static_cast<uint32_t>(std::bit_width(static_cast<uint64_t>(v)) - 1);
}

struct DigestHash {
  size_t operator()(const hash::Digest& d) const {
    uint64_t v;
    std::memcpy(&v, d.data(), 8);  // agent ids are public keys: already well spread
    return static_cast<size_t>(v);
  }
};

double bytes32_entropy(std::span<const TaskSelectionEntry> entries) {
  if (entries.empty()) return 0.0;
  std::unordered_map<hash::Digest, uint32_t, DigestHash> counts;
  counts.reserve(entries.size());
  for (const auto& e : entries) ++counts[e.agent];
  return entropy_of_counts(counts, static_cast<double>(entries.size()));
}

}  // namespace

double shannon_entropy_bytes32(std::span<const hash::Digest> values) {
  if (values.empty()) return 0.0;
  std::unordered_map<hash::Digest, uint32_t, DigestHash> counts;
  counts.reserve(values.size());
  for (const auto& v : values) ++counts[v];
  return entropy_of_counts(counts, static_cast<double>(values.size()));
}

EntropyVector compute(const BehaviorBatch& batch, std::span<const uint64_t> timestamps, const EntropyParams& params) {
  EntropyVector out;
  out.agent_id = batch.agent_id;
  out.epoch = batch.epoch_number;
  out.n_ht = static_cast<uint32_t>(timestamps.size());
  out.n_hb = static_cast<uint32_t>(batch.bid_values.size());
  out.n_hs = static_cast<uint32_t>(batch.task_selections.size());
  out.n_hv = static_cast<uint32_t>(batch.verifier_ids.size());
  const uint32_t m = params.min_samples;

  // Timing: gaps between sorted timestamps, bucketed by floor(log2(gap)),
  // the gap 0 sharing bucket 0 with the gap 1.
  if (out.n_ht >= std::max<uint32_t>(m, 2)) {
    // Sorting keeps the unsigned subtraction from wrapping. Timestamps 13, 10, 21, 13 become 10,
    // 13, 13, 21, with gaps 3, 0, 8 in buckets 1, 0, 3.
    std::vector<uint64_t> sorted(timestamps.begin(), timestamps.end());
    std::sort(sorted.begin(), sorted.end());
    std::array<uint32_t, 64> buckets{};
    for (size_t i = 1; i < sorted.size(); ++i) {
      uint64_t gap = sorted[i] - sorted[i - 1];
      ++buckets[gap == 0 ? 0 : std::bit_width(gap) - 1];
    }
    std::unordered_map<uint32_t, uint32_t> counts;
    // Empty buckets are left out, as the entropy sum cannot take a count of 0.
    for (uint32_t b = 0; b < buckets.size(); ++b)
      if (buckets[b]) counts[b] = buckets[b];
    out.ht = entropy_of_counts(counts, static_cast<double>(sorted.size() - 1));
  }

  // Bid sizes: floor(log2(|value|)); a value and its negation share a bucket.
  if (out.n_hb >= m) {
    std::unordered_map<uint32_t, uint32_t> counts;
    for (const auto& b : batch.bid_values) {
      if (b.value == 0) {
        ++counts[kZeroBidBucket];
        continue;
      }
      // The magnitude as unsigned 128 bits: the most negative value's is 2^127.
      cbor::uint128 mag = b.value < 0 ? static_cast<cbor::uint128>(0) - static_cast<cbor::uint128>(b.value)
                                      : static_cast<cbor::uint128>(b.value);
      ++counts[floor_log2(mag)];
    }
    // The batch can be empty here only when min_samples is 0; the test avoids dividing by a total
    // of 0.
    out.hb = batch.bid_values.empty() ? 0.0 : entropy_of_counts(counts, static_cast<double>(batch.bid_values.size()));
  }

  if (out.n_hs >= m) out.hs = bytes32_entropy(batch.task_selections);
  if (out.n_hv >= m) out.hv = bytes32_entropy(batch.verifier_ids);

  // Only a shortfall below the threshold counts: threshold 2.0, entropy 1.5 and weight 0.4 add
  // 0.2, while an entropy above its threshold adds 0 and cannot offset another measure.
  const std::optional<double>* measures[4] = {&out.ht, &out.hb, &out.hs, &out.hv};
  for (size_t k = 0; k < 4; ++k)
    if (*measures[k]) out.anomaly += std::max(0.0, params.thresholds[k] - **measures[k]) * params.weights[k];
  return out;
}

}  // namespace protocol::entropy
