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

}  // namespace node
