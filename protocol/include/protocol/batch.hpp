// BehaviorBatch: one agent's behaviour summary for one epoch.
//
// The node fills it during the epoch; at the boundary it caps the lists
// (apply_overflow_cap), hashes the canonical CBOR form (batch_hash) and
// computes entropy scores from it. The CBOR form exists to be hashed: a map
// of 17 text keys in a fixed, unsorted order, so two nodes holding the same
// batch get the same hash. Nothing decodes it.
//
//   batch.apply_overflow_cap();
//   auto h = batch.batch_hash();   // keccak256 of to_cbor()
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "protocol/cbor.hpp"
#include "protocol/envelope.hpp"
#include "protocol/error.hpp"
#include "protocol/hash.hpp"

namespace protocol {

struct BidValueEntry {
  ConversationId conversation_id{};
  AgentId agent{};
  cbor::int128 value = 0;  // written as 0 when outside -2^64 .. 2^64 - 1
  uint64_t slot = 0;
  bool operator==(const BidValueEntry&) const = default;
};

// Used for both task selections and verifier (notary) assignments.
struct TaskSelectionEntry {
  ConversationId conversation_id{};
  AgentId agent{};
  uint64_t slot = 0;
  bool operator==(const TaskSelectionEntry&) const = default;
};

struct FeedbackEventEntry {
  ConversationId conversation_id{};
  AgentId agent{};
  int8_t score = 0;
  uint8_t outcome = 0;
  uint8_t role = 0;
  uint64_t slot = 0;
  bool operator==(const FeedbackEventEntry&) const = default;
};

// The most entries a list keeps once the cap is applied.
inline constexpr size_t kMaxBatchListEntries = 1000;

struct BehaviorBatch {
  AgentId agent_id{};
  uint64_t epoch_number = 0;
  uint64_t slot_start = 0;
  uint64_t slot_end = 0;
  uint32_t message_count = 0;
  std::array<uint32_t, 16> msg_type_counts{};  // entry i counts type code i; entry 0 stays 0
  uint32_t unique_counterparties = 0;
  uint32_t tasks_completed = 0;
  uint32_t notarizations = 0;
  uint32_t disputes = 0;
  std::vector<BidValueEntry> bid_values;
  std::vector<TaskSelectionEntry> task_selections;
  std::vector<TaskSelectionEntry> verifier_ids;
  std::vector<FeedbackEventEntry> feedback_events;
  bool overflow = false;
  hash::Digest overflow_data_hash{};
  hash::Digest log_merkle_root{};

  std::expected<base::Bytes, ProtocolError> to_cbor() const;
  std::expected<hash::Digest, ProtocolError> batch_hash() const;

  // When some list holds more than 1000 entries: records the hash of all four
  // lists in full, sets `overflow` and keeps the first 1000 of each list.
  // Otherwise changes nothing.
  void apply_overflow_cap();

  // keccak256 of the four lists' CBOR arrays, concatenated in this order.
  static hash::Digest compute_overflow_hash(std::span<const BidValueEntry> bid_values,
                                            std::span<const TaskSelectionEntry> task_selections,
                                            std::span<const TaskSelectionEntry> verifier_ids,
                                            std::span<const FeedbackEventEntry> feedback_events);

  bool operator==(const BehaviorBatch&) const = default;
};

}  // namespace protocol
