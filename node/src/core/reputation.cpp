/*
 * Keeps score means per agent in two containers that must change together: `agents_` holds the
 * vectors, `by_activity_` sorts the same agents by last active epoch. Feedback, activity and
 * disputes all reach their agent through `entry`, which may evict another one; the first two then
 * call `touch` to re-sort it. `advance_epoch` walks the sorted set from the longest idle and stops
 * at the first agent still within its grace.
 */
#include "core/reputation.hpp"

#include <algorithm>
#include <limits>

namespace node {

namespace {

constexpr uint32_t kMaxCount = std::numeric_limits<uint32_t>::max();

// One more score into a truncated running mean over `count` scores.
void fold(int64_t& mean, uint32_t& count, int64_t s) {
  const int64_t n = count == kMaxCount ? count : int64_t{count} + 1;
  // A mean of 50000 over one score and a new `s` of -25000 give 25000 / 2 = 12500; a third score
  // of 0 then gives 25000 / 3 = 8333.
  mean = ((n - 1) * mean + s) / n;
  count = static_cast<uint32_t>(n);
}

}  // namespace

// At least 1, so that a full table has an agent for `entry` to evict.
ReputationTracker::ReputationTracker(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

ReputationVector& ReputationTracker::entry(const AgentId& agent) {
  if (auto it = agents_.find(agent); it != agents_.end()) return it->second;
  if (agents_.size() >= capacity_) {
    auto oldest = by_activity_.begin();
    agents_.erase(oldest->second);
    by_activity_.erase(oldest);
  }
  by_activity_.emplace(0, agent);
  auto& v = agents_[agent];
  v.agent_id = agent;
  return v;
}

void ReputationTracker::touch(ReputationVector& v, uint64_t epoch) {
  if (epoch <= v.last_active_epoch) return;
  // The old epoch is part of the set's key, so the pair is erased before the field changes.
  by_activity_.erase({v.last_active_epoch, v.agent_id});
  v.last_active_epoch = epoch;
  by_activity_.emplace(epoch, v.agent_id);
}

void ReputationTracker::apply_feedback(const AgentId& agent, int8_t score, uint8_t role, uint64_t epoch) {
  ReputationVector& v = entry(agent);
  touch(v, epoch);
  const int64_t s = int64_t{score} * 1000;
  if (role != 0) {
    fold(v.notary_accuracy, v.notary_count, s);
    return;
  }
  // The first fold raises `total_tasks`; the second works on a copy of the old count, so both
  // means weigh the score alike and the count rises by one.
  uint32_t tasks = v.total_tasks;
  fold(v.reliability, v.total_tasks, s);
  fold(v.cooperation, tasks, s);
}

void ReputationTracker::record_activity(const AgentId& agent, uint64_t epoch) { touch(entry(agent), epoch); }

void ReputationTracker::record_dispute(const AgentId& agent) {
  ReputationVector& v = entry(agent);
  if (v.total_disputes < kMaxCount) ++v.total_disputes;
}

void ReputationTracker::advance_epoch(uint64_t epoch) {
  const uint64_t elapsed = epoch > current_epoch_ ? epoch - current_epoch_ : 0;
  current_epoch_ = epoch;
  if (elapsed == 0) return;
  // Only agents idle past their grace decay, and they sort first.
  for (const auto& [last_active, agent] : by_activity_) {
    const uint64_t idle = epoch > last_active ? epoch - last_active : 0;
    if (idle <= kGraceEpochs) break;
    ReputationVector& v = agents_.at(agent);
    // Moving from epoch 10 to 13 with an agent last active in 5: idle is 8, 2 past the grace, so 2
    // steps although 3 epochs elapsed.
    uint64_t steps = std::min(elapsed, idle - kGraceEpochs);
    // A mean reaches 0 within a few hundred steps and stays there, so a
    // long absence costs no more than that.
    for (; steps > 0 && (v.reliability != 0 || v.cooperation != 0 || v.notary_accuracy != 0); --steps) {
      v.reliability = v.reliability * 95 / 100;
      v.cooperation = v.cooperation * 95 / 100;
      v.notary_accuracy = v.notary_accuracy * 95 / 100;
    }
  }
}

const ReputationVector* ReputationTracker::find(const AgentId& agent) const {
  auto it = agents_.find(agent);
  return it == agents_.end() ? nullptr : &it->second;
}

}  // namespace node
