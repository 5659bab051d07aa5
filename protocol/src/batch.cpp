/*
 * Writes a BehaviorBatch as one CBOR map in a fixed key order and hashes those bytes with
 * Keccak-256. Control runs from batch_hash through to_cbor to the write_list overloads, which lay
 * each entry out as a positional array. apply_overflow_cap has to come before both: it hashes the
 * full lists, sets the overflow flag and cuts the lists, so that the batch hash covers the cut
 * lists together with that digest. The same list writers feed both digests, so a change to an
 * entry's layout changes both.
 */
#include "protocol/batch.hpp"

namespace protocol {
namespace {

// Writer::integer writes nothing when it refuses a value outside -2^64 to 2^64-1, so the 0 takes
// its place and the entry still has its four elements.
void write_bid_value(cbor::Writer& w, cbor::int128 v) {
  // Beyond the range CBOR integers reach without tags the value is written
  // as 0, which keeps the form tag-free (and so the hash well defined).
  if (!w.integer(cbor::Integer::from_signed(v))) w.uint(0);
}

void write_list(cbor::Writer& w, std::span<const BidValueEntry> list) {
  w.array(list.size());
  for (const auto& e : list) {
    // The count must match the writes below it: fields carry no names and are told apart by
    // position alone.
    w.array(4);
    w.bytes(e.conversation_id);
    w.bytes(e.agent);
    write_bid_value(w, e.value);
    w.uint(e.slot);
  }
}

void write_list(cbor::Writer& w, std::span<const TaskSelectionEntry> list) {
  w.array(list.size());
  for (const auto& e : list) {
    w.array(3);
    w.bytes(e.conversation_id);
    w.bytes(e.agent);
    w.uint(e.slot);
  }
}

void write_list(cbor::Writer& w, std::span<const FeedbackEventEntry> list) {
  w.array(list.size());
  for (const auto& e : list) {
    w.array(6);
    w.bytes(e.conversation_id);
    w.bytes(e.agent);
    // Widened as a signed value so that negative scores keep their sign: -5 becomes the single
    // byte 0x24.
    w.integer(int64_t{e.score});
    w.uint(e.outcome);
    w.uint(e.role);
    w.uint(e.slot);
  }
}

template <class T>
void truncate(std::vector<T>& v) {
  if (v.size() > kMaxBatchListEntries) v.resize(kMaxBatchListEntries);
}

}  // namespace

// The 17 given to map() must equal the number of key and value pairs written after it; a field
// added without raising it would leave the map malformed.
std::expected<base::Bytes, ProtocolError> BehaviorBatch::to_cbor() const {
  base::Bytes out;
  // Only a size estimate to spare reallocations: ten entries over the four lists reserve 512 + 900
  // = 1412 bytes.
  out.reserve(512 + 90 * (bid_values.size() + task_selections.size() + verifier_ids.size() +
                          feedback_events.size()));
  cbor::Writer w(out);
  // The key order is part of the format: the batch hash depends on it.
  w.map(17);
  w.text("agent_id");
  w.bytes(agent_id);
  w.text("epoch_number");
  w.uint(epoch_number);
  w.text("slot_start");
  w.uint(slot_start);
  w.text("slot_end");
  w.uint(slot_end);
  w.text("message_count");
  w.uint(message_count);
  w.text("msg_type_counts");
  w.array(msg_type_counts.size());
  for (uint32_t c : msg_type_counts) w.uint(c);
  w.text("unique_counterparties");
  w.uint(unique_counterparties);
  w.text("tasks_completed");
  w.uint(tasks_completed);
  w.text("notarizations");
  w.uint(notarizations);
  w.text("disputes");
  w.uint(disputes);
  w.text("bid_values");
  write_list(w, bid_values);
  w.text("task_selections");
  write_list(w, task_selections);
  w.text("verifier_ids");
  write_list(w, verifier_ids);
  w.text("feedback_events");
  write_list(w, feedback_events);
  w.text("overflow");
  w.boolean(overflow);
  w.text("overflow_data_hash");
  w.bytes(overflow_data_hash);
  w.text("log_merkle_root");
  w.bytes(log_merkle_root);
  return out;
}

std::expected<hash::Digest, ProtocolError> BehaviorBatch::batch_hash() const {
  auto bytes = to_cbor();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return hash::keccak256(*bytes);
}

// A list of exactly kMaxBatchListEntries does not count as overflow. A second call returns early,
// since the lists are then within the cap, and so keeps the digest of the full lists.
void BehaviorBatch::apply_overflow_cap() {
  if (bid_values.size() <= kMaxBatchListEntries && task_selections.size() <= kMaxBatchListEntries &&
      verifier_ids.size() <= kMaxBatchListEntries && feedback_events.size() <= kMaxBatchListEntries)
    return;
  // The hash covers the lists in full, before anything is cut.
  overflow_data_hash = compute_overflow_hash(bid_values, task_selections, verifier_ids, feedback_events);
  overflow = true;
  truncate(bid_values);
  truncate(task_selections);
  truncate(verifier_ids);
  truncate(feedback_events);
}

// The four arrays follow one another with no outer array; each starts with its own length, so an
// entry cannot move between lists without changing the digest. An empty list still adds its
// one-byte head.
hash::Digest BehaviorBatch::compute_overflow_hash(std::span<const BidValueEntry> bid_values,
                                                  std::span<const TaskSelectionEntry> task_selections,
                                                  std::span<const TaskSelectionEntry> verifier_ids,
                                                  std::span<const FeedbackEventEntry> feedback_events) {
  base::Bytes out;
  cbor::Writer w(out);
  write_list(w, bid_values);
  write_list(w, task_selections);
  write_list(w, verifier_ids);
  write_list(w, feedback_events);
  return hash::keccak256(out);
}

}  // namespace protocol
