/*
 * Reads the clock as epoch numbers and gathers one epoch's traffic into counters and bounded
 * lists. An envelope is counted through record_message, and a bilateral one goes through
 * record_bilateral as well; finalize then moves the lists into a batch. Counters go on after a
 * list is full, so a list can hold fewer entries than were counted.
 */
#include "core/batch.hpp"

#include <chrono>

namespace node {

namespace batch {

uint64_t now_micros() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
  // time and epoch.
  return us < 0 ? 0 : static_cast<uint64_t>(us);
}

// 86,399,999,999 µs is second 86,399, so epoch 0; one microsecond more gives 86,400 / 86,400 = 1.
uint64_t current_epoch() { return epoch_of(now_micros()); }

}  // namespace batch

void BatchAccumulator::record_message(uint16_t msg_type, const AgentId& sender, uint64_t slot) {
  ++message_count;
  // Type codes of 16 and above have no counter here and show only in message_count.
  if (msg_type < msg_type_counts.size()) ++msg_type_counts[msg_type];
  // A repeated sender adds nothing to the set; at 100,000 entries unique_counterparties stops
  // growing.
  if (counterparties.size() < kMaxListEntries) counterparties.insert(sender);
  if (message_slots.size() < kMaxMessageSlots) message_slots.push_back(slot);
}

bool BatchAccumulator::record_bilateral(const protocol::Envelope& env, uint64_t slot) {
  using protocol::MsgType;
  switch (env.msg_type) {
    case MsgType::PROPOSE:
    case MsgType::COUNTER:
      add_bid(protocol::BidValueEntry{env.conversation_id, env.sender, protocol::bid_amount(env.payload), slot});
      return true;
    case MsgType::ACCEPT:
      record_accept(protocol::TaskSelectionEntry{env.conversation_id, env.sender, slot});
      return true;
    case MsgType::NOTARIZE_ASSIGN: {
      auto verifier = protocol::NotarizeAssignPayload::verifier(env.payload);
      if (!verifier) return false;
      record_notarize_assign(protocol::TaskSelectionEntry{env.conversation_id, *verifier, slot});
      return true;
    }
    case MsgType::VERDICT:
      ++tasks_completed;
      return true;
    case MsgType::DISPUTE:
      ++disputes;
      return true;
    default:
      return true;
  }
}

FinalizedBatch BatchAccumulator::finalize(const AgentId& agent_id, uint64_t slot_end,
                                          const protocol::hash::Digest& log_root) {
  FinalizedBatch out;
  protocol::BehaviorBatch& b = out.batch;
  b.agent_id = agent_id;
  b.epoch_number = epoch;
  b.slot_start = slot_start;
  b.slot_end = slot_end;
  b.message_count = message_count;
  b.msg_type_counts = msg_type_counts;
  b.unique_counterparties = static_cast<uint32_t>(counterparties.size());
  b.tasks_completed = tasks_completed;
  b.notarizations = notarizations;
  b.disputes = disputes;
  b.bid_values = std::move(bids);
  b.task_selections = std::move(accepts);
  b.verifier_ids = std::move(notarize_assigns);
  b.feedback_events = std::move(feedback_events);
  b.apply_overflow_cap();
  b.log_merkle_root = log_root;
  out.message_slots = std::move(message_slots);
  // A moved-from vector has unspecified contents, so clear makes the lists surely empty. The
  // counters, epoch and slot_start keep their values.
  bids.clear();
  accepts.clear();
  notarize_assigns.clear();
  feedback_events.clear();
  message_slots.clear();
  counterparties.clear();
  return out;
}

}  // namespace node
