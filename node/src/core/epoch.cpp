#include "core/node.hpp"

#include "core/node_log.hpp"

namespace node {

void PellumNode::check_epoch_boundary() {
  uint64_t e = batch::current_epoch();
  if (current_epoch_ >= e) return;
  kLog.info("Epoch boundary: {} → {}. Finalising batch.", current_epoch_, e);
  auto leaves = envelope_logger_.advance_epoch(e);
  if (!leaves) {
    kLog.error("Logger advance failed: {}", leaves.error().message());
    return;
  }
  current_epoch_ = e;
  batch_ = BatchAccumulator(e, current_slot_);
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
