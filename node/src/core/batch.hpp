// The node's time helpers and the behaviour counts of the current epoch.
//
// An epoch is one Unix day. BatchAccumulator gathers what the epoch's
// behaviour batch is built from: message counts by type, counterparties, the
// slot of each message, negotiation bids, accepts, notary assignments, and
// the tasks-completed and dispute counters.
//
//   batch.record_message(type, sender, current_slot);
#pragma once

#include <array>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "core/peer_state.hpp"
#include "protocol/payload.hpp"

namespace node {

namespace batch {
// Unix seconds / 86400, 0 before 1970.
uint64_t current_epoch();
// Unix microseconds, 0 before 1970.
uint64_t now_micros();
}  // namespace batch

using BidValue = protocol::BidAmount;

struct BidEntry {
  std::array<uint8_t, 16> conversation_id{};
  AgentId agent{};
  BidValue value = 0;
  uint64_t slot = 0;
};

struct SelectionEntry {
  std::array<uint8_t, 16> conversation_id{};
  AgentId agent{};
  uint64_t slot = 0;
};

class BatchAccumulator {
 public:
  BatchAccumulator(uint64_t epoch, uint64_t slot_start) : epoch(epoch), slot_start(slot_start) {}

  void record_message(uint16_t msg_type, const AgentId& sender, uint64_t slot);
  void add_bid(BidEntry e) { bids.push_back(e); }
  void record_accept(SelectionEntry e) { accepts.push_back(e); }
  void record_notarize_assign(SelectionEntry e) { notarize_assigns.push_back(e); }

  uint64_t epoch;
  uint64_t slot_start;
  uint32_t message_count = 0;
  std::array<uint32_t, 16> msg_type_counts{};
  std::unordered_set<AgentId, AgentIdHash> counterparties;
  std::vector<uint64_t> message_slots;
  std::vector<BidEntry> bids;
  std::vector<SelectionEntry> accepts;
  std::vector<SelectionEntry> notarize_assigns;
  uint32_t tasks_completed = 0;
  uint32_t disputes = 0;
};

}  // namespace node
