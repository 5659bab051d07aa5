#include "core/node.hpp"

#include <optional>
#include <string>

#include "core/aggregator_records.hpp"
#include "core/node_log.hpp"
#include "protocol/entropy.hpp"

namespace node {

namespace {

// A metric of the entropy line: "Some(1.5)", "Some(2.0)" or "None".
std::string metric_text(std::optional<double> v) {
  if (!v) return "None";
  std::string t = fmt::format("{}", *v);
  // Whole values keep a decimal point, so the line always reads as a float.
  if (t.find_first_of(".eni") == std::string::npos) t += ".0";
  return "Some(" + t + ")";
}

}  // namespace

void PellumNode::check_epoch_boundary() {
  const uint64_t e = batch::epoch_of(wall_clock_());
  // A clock that goes back changes nothing.
  if (current_epoch_ >= e) return;
  kLog.info("Epoch boundary: {} → {}. Finalising batch.", current_epoch_, e);
  // The log file first: until it is written, the boundary has not happened
  // and the whole of it is tried again at the next check.
  auto leaves = envelope_logger_.advance_epoch(e);
  if (!leaves) {
    kLog.error("Logger advance failed: {}", leaves.error().message());
    return;
  }
  const uint64_t ending = current_epoch_;
  FinalizedBatch done = batch_.finalize(identity_.agent_id, current_slot_, *leaves);
  const protocol::BehaviorBatch& b = done.batch;

  std::string hash_text;
  if (auto h = b.batch_hash()) {
    hash_text = hex(*h);
    kLog.info("Epoch {} batch finalised: hash={} messages={}", ending, hash_text, b.message_count);
  } else {
    kLog.error("Batch hash error: {}", h.error().message());
  }
  api().push_batch(
      api::BatchSnapshot{hex(identity_.agent_id), ending, b.message_count, hex(b.log_merkle_root), hash_text});
  api().send_event(api::ApiEvent{api::BatchSubmittedEvent{ending, b.message_count, hash_text}});

  if (aggregator_url_ && !b.verifier_ids.empty()) {
    push_to_aggregator(aggregator_record::verifier_histogram(identity_.agent_id, b.epoch_number, b.verifier_ids));
  }
  auto scores = protocol::entropy::compute(b, done.message_slots, protocol::entropy::kNodeParams);
  kLog.info("Epoch {} entropy: ht={} hb={} hs={} hv={} anomaly={:.4f}", ending, metric_text(scores.ht),
            metric_text(scores.hb), metric_text(scores.hs), metric_text(scores.hv), scores.anomaly);
  if (aggregator_url_) push_to_aggregator(aggregator_record::entropy(scores));
  kLog.debug("Epoch {} batch finalized (on-chain submission disabled).", ending);

  current_epoch_ = e;
  batch_ = BatchAccumulator(e, current_slot_);
  reputation_.advance_epoch(e);
}

base::Status PellumNode::flush_envelope_log() { return envelope_logger_.flush(); }

void PellumNode::write_envelope_log() {
  auto st = envelope_logger_.flush();
  if (!st && !envelope_log_failing_) {
    kLog.error("Envelope log write failed (records stay buffered and are retried every second): {}",
               st.error().message());
  } else if (st && envelope_log_failing_) {
    kLog.info("Envelope log written again");
  }
  envelope_log_failing_ = !st;
}

}  // namespace node
