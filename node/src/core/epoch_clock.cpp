#include "core/epoch_clock.hpp"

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

void EpochClock::check_boundary() {
  const uint64_t e = batch::epoch_of(wall_clock_());
  // A clock that goes back changes nothing.
  if (epoch_ >= e) return;
  kLog.info("Epoch boundary: {} → {}. Finalising batch.", epoch_, e);
  // The log file first: until it is written, the boundary has not happened
  // and the whole of it is tried again at the next check.
  auto ended = t_.log.advance_epoch(e);
  if (!ended) {
    kLog.error("Logger advance failed: {}", ended.error().message());
    return;
  }
  const uint64_t ending = epoch_;
  FinalizedBatch done = t_.batch.finalize(t_.agent_id, t_.slot, ended->root);
  const protocol::BehaviorBatch& b = done.batch;

  std::string hash_text;
  if (auto h = b.batch_hash()) {
    hash_text = hex(*h);
    kLog.info("Epoch {} batch finalised: hash={} messages={}", ending, hash_text, b.message_count);
  } else {
    kLog.error("Batch hash error: {}", h.error().message());
  }
  t_.api.push_batch(api::BatchSnapshot{hex(t_.agent_id), ending, b.message_count, hex(b.log_merkle_root), hash_text});
  t_.api.send_event(api::ApiEvent{api::BatchSubmittedEvent{ending, b.message_count, hash_text}});

  if (t_.aggregator.url() && !b.verifier_ids.empty()) {
    t_.aggregator.push(aggregator_record::verifier_histogram(t_.agent_id, b.epoch_number, b.verifier_ids));
  }
  auto scores = protocol::entropy::compute(b, done.message_slots, protocol::entropy::kNodeParams);
  kLog.info("Epoch {} entropy: ht={} hb={} hs={} hv={} anomaly={:.4f}", ending, metric_text(scores.ht),
            metric_text(scores.hb), metric_text(scores.hs), metric_text(scores.hv), scores.anomaly);
  if (t_.aggregator.url()) t_.aggregator.push(aggregator_record::entropy(scores));
  kLog.debug("Epoch {} batch finalized (on-chain submission disabled).", ending);

  epoch_ = e;
  t_.batch = BatchAccumulator(e, t_.slot);
  t_.reputation.advance_epoch(e);
}

void EpochClock::write_log() {
  auto st = t_.log.flush();
  if (!st && !log_failing_) {
    kLog.error("Envelope log write failed (records stay buffered and are retried every second): {}",
               st.error().message());
  } else if (st && log_failing_) {
    kLog.info("Envelope log written again");
  }
  log_failing_ = !st;
  for (const LeftOut& l : t_.log.left_out_lines()) kLog.warn("{}", describe(l, t_.log.shares().limits()));
}

}  // namespace node
