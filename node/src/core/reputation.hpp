// ReputationTracker: this node's own view of how every agent it meets
// behaves.
//
// Each agent has running means of the feedback scores others give it (times
// 1000, truncated at every step, so a mean is recomputed from the previous,
// already truncated mean), counts of the scores folded in and of DISPUTEs it
// sent, and the last epoch in which it was seen active or rated. At each epoch
// boundary the means of agents idle for more than kGraceEpochs lose 5 %.
//
//   tracker.record_activity(sender, epoch);             // every accepted envelope
//   tracker.apply_feedback(fb.target_agent, fb.score, fb.role, epoch);
//   tracker.advance_epoch(epoch + 1);                   // at the boundary
//
// Agents are keyed by ids anyone can mint, and a FEEDBACK names any 32 bytes
// as its target, so the table is bounded: a new agent beyond the capacity
// evicts the agent idle the longest (the one decay has worn down the most).
// Used only by the node's event loop; nothing is stored on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <utility>

#include "core/peer_state.hpp"

namespace node {

struct ReputationVector {
  AgentId agent_id{};
  int64_t reliability = 0;      // mean of role-0 scores × 1000
  int64_t cooperation = 0;      // computed like reliability, from the same scores
  int64_t notary_accuracy = 0;  // mean of notary-role scores × 1000
  uint64_t last_active_epoch = 0;
  uint32_t total_tasks = 0;   // role-0 scores folded in
  uint32_t notary_count = 0;  // notary-role scores folded in
  uint32_t total_disputes = 0;
  bool operator==(const ReputationVector&) const = default;
};

class ReputationTracker {
 public:
  static constexpr size_t kCapacity = 10000;
  // Epochs an agent may stay idle before its means start to decay.
  static constexpr uint64_t kGraceEpochs = 6;

  explicit ReputationTracker(size_t capacity = kCapacity);

  // Folds one score (-100..100) into the agent's means: role 0 into
  // reliability and cooperation, any other role into notary_accuracy. A count
  // at its maximum stays there and later scores still move the mean, each
  // with the weight of one in 2^32 - 1.
  void apply_feedback(const AgentId& agent, int8_t score, uint8_t role, uint64_t epoch);
  // The agent passed the inbound gate in `epoch`.
  void record_activity(const AgentId& agent, uint64_t epoch);
  // The agent sent a DISPUTE (the count stops at its maximum).
  void record_dispute(const AgentId& agent);
  // Moves to `epoch`: every agent idle for more than kGraceEpochs loses one
  // 95/100 step per epoch past its grace, at most one per epoch elapsed since
  // the last call. The first call after start counts every epoch since 0.
  void advance_epoch(uint64_t epoch);

  const ReputationVector* find(const AgentId& agent) const;
  size_t size() const { return agents_.size(); }
  size_t capacity() const { return capacity_; }
  uint64_t current_epoch() const { return current_epoch_; }

 private:
  // The agent's vector, created (evicting one when full) when missing.
  ReputationVector& entry(const AgentId& agent);
  void touch(ReputationVector& v, uint64_t epoch);

  size_t capacity_;
  uint64_t current_epoch_ = 0;
  std::unordered_map<AgentId, ReputationVector, AgentIdHash> agents_;
  // (last_active_epoch, agent) of every agent: the eviction order.
  std::set<std::pair<uint64_t, AgentId>> by_activity_;
};

}  // namespace node
