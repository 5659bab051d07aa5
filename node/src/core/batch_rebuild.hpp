// The day's behaviour account rebuilt from the day's envelope log at start.
//
// The batch root covers every record of the day's file, those from before a
// restart too; the counts and lists beside it must describe the same day,
// or a node that restarted would report less traffic under the same root
// than one that never stopped. Each record is one envelope the node took or
// sent, and the byte beside it says which: fed the records in log order,
// BatchRebuild makes the entries the live handlers made for them.
//
//   BatchRebuild rebuild(batch, self);
//   log.recover(since, [&](const LoggedEnvelope& r) { rebuild.add(r); });
#pragma once

#include <cstdint>

#include "core/batch.hpp"
#include "core/envelope_logger.hpp"

namespace node {

class BatchRebuild {
 public:
  BatchRebuild(BatchAccumulator& batch, const AgentId& self) : batch_(batch), self_(self) {}

  // One record of the day's file, the next in log order.
  void add(const LoggedEnvelope& record);
  uint64_t records() const { return records_; }

 private:
  BatchAccumulator& batch_;
  AgentId self_;
  // The slot the node knew when it took or sent a record: not in the
  // record, but every envelope the node builds carries the slot it knew, so
  // the slot of its own latest envelope stands for it (0 before the first).
  uint64_t slot_ = 0;
  uint64_t records_ = 0;
};

}  // namespace node
