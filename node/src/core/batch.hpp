// The node's time helpers and the behaviour account of the current epoch.
//
// An epoch is one Unix day. BatchAccumulator gathers what the epoch's
// behaviour batch is built from: message counts by type, counterparties, the
// slot of each message, negotiation bids, accepts, notary assignments,
// feedback about this node, and the tasks-completed and dispute counters. At
// the boundary `finalize` turns it into the protocol's BehaviorBatch, rooted
// in the epoch's envelope log.
//
//   batch.record_message(type, sender, current_slot);
//   auto done = batch.finalize(agent_id, current_slot, log_root);
//   auto h = done.batch.batch_hash();
#pragma once

#include <array>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "core/peer_state.hpp"
#include "protocol/batch.hpp"
#include "protocol/envelope.hpp"
#include "protocol/hash.hpp"
#include "protocol/payload.hpp"

namespace node {

namespace batch {
inline constexpr uint64_t kSecondsPerEpoch = 86400;
// Unix seconds / 86400, 0 before 1970.
uint64_t current_epoch();
// Unix microseconds, 0 before 1970.
uint64_t now_micros();
// The epoch of a Unix time in microseconds.
constexpr uint64_t epoch_of(uint64_t unix_micros) { return unix_micros / 1'000'000 / kSecondsPerEpoch; }
}  // namespace batch

using BidValue = protocol::BidAmount;

// A finished epoch: the batch, capped, and every message slot (uncapped),
// which the timing entropy is computed from.
struct FinalizedBatch {
  protocol::BehaviorBatch batch;
  std::vector<uint64_t> message_slots;
};

class BatchAccumulator {
 public:
  // What one epoch's lists hold at most. The batch keeps only the first
  // protocol::kMaxBatchListEntries of each list anyway; these ceilings keep
  // a flood of envelopes from growing memory for the rest of the day. Beyond
  // them an envelope is still counted, but no longer listed.
  static constexpr size_t kMaxListEntries = 100'000;
  static constexpr size_t kMaxMessageSlots = 1'000'000;

  BatchAccumulator(uint64_t epoch, uint64_t slot_start) : epoch(epoch), slot_start(slot_start) {}

  void record_message(uint16_t msg_type, const AgentId& sender, uint64_t slot);
  void add_bid(const protocol::BidValueEntry& e) { append(bids, e); }
  void record_accept(const protocol::TaskSelectionEntry& e) { append(accepts, e); }
  void record_notarize_assign(const protocol::TaskSelectionEntry& e) { append(notarize_assigns, e); }
  void record_feedback(const protocol::FeedbackEventEntry& e) { append(feedback_events, e); }
  // What an inbound bilateral envelope adds beside its count, by its type:
  // a PROPOSE's or COUNTER's bid, an ACCEPT, the notary a NOTARIZE_ASSIGN
  // names, a VERDICT's completed task, a DISPUTE. False for a
  // NOTARIZE_ASSIGN whose payload is too short to name a notary.
  bool record_bilateral(const protocol::Envelope& env, uint64_t slot);

  // Builds the batch for `agent_id`, ending at `slot_end`, carrying
  // `log_root`, the Merkle root over the epoch's log leaves in log order
  // (EnvelopeLogger::advance_epoch); applies the overflow cap. Moves the
  // lists out: the accumulator is spent afterwards.
  FinalizedBatch finalize(const AgentId& agent_id, uint64_t slot_end, const protocol::hash::Digest& log_root);

  uint64_t epoch;
  uint64_t slot_start;
  uint32_t message_count = 0;
  std::array<uint32_t, 16> msg_type_counts{};
  std::unordered_set<AgentId, AgentIdHash> counterparties;
  std::vector<uint64_t> message_slots;
  std::vector<protocol::BidValueEntry> bids;
  std::vector<protocol::TaskSelectionEntry> accepts;
  std::vector<protocol::TaskSelectionEntry> notarize_assigns;
  std::vector<protocol::FeedbackEventEntry> feedback_events;
  uint32_t tasks_completed = 0;
  // No event of the node counts as a notarization: batches carry 0.
  uint32_t notarizations = 0;
  uint32_t disputes = 0;

 private:
  template <class T>
  static void append(std::vector<T>& list, const T& e) {
    if (list.size() < kMaxListEntries) list.push_back(e);
  }
};

}  // namespace node
