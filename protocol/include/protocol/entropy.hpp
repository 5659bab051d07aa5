// Entropy scores of one agent's epoch: how diverse its timing, bid sizes,
// task selections and verifier choices are (Shannon entropy in bits), and an
// anomaly score that adds up, with weights, how far each measure falls below
// its threshold. A measure with too few samples is absent and adds nothing:
// an agent is not penalised for being quiet.
//
//   auto v = protocol::entropy::compute(batch, message_slots, protocol::entropy::kNodeParams);
//   if (v.anomaly > 0.5) ...
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "protocol/batch.hpp"
#include "protocol/hash.hpp"

namespace protocol {

struct EntropyParams {
  std::array<double, 4> thresholds{};  // ht, hb, hs, hv
  std::array<double, 4> weights{};     // same order
  uint32_t min_samples = 0;
};

struct EntropyVector {
  std::optional<double> ht;  // timing
  std::optional<double> hb;  // bid sizes
  std::optional<double> hs;  // task selections
  std::optional<double> hv;  // verifiers
  AgentId agent_id{};
  uint64_t epoch = 0;
  double anomaly = 0.0;
  uint32_t n_ht = 0;  // timestamps given (not gaps)
  uint32_t n_hb = 0;
  uint32_t n_hs = 0;
  uint32_t n_hv = 0;
};

namespace entropy {

// The parameters the node uses.
inline constexpr EntropyParams kNodeParams{{2.0, 1.5, 1.5, 1.0}, {0.35, 0.2, 0.3, 0.15}, 4};

EntropyVector compute(const BehaviorBatch& batch, std::span<const uint64_t> timestamps, const EntropyParams& params);

// -sum (c/N) log2(c/N) over the distinct values; 0.0 for no values.
double shannon_entropy_bytes32(std::span<const hash::Digest> values);

}  // namespace entropy
}  // namespace protocol
