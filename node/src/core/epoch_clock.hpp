// EpochClock: the node's day. The wall clock (Unix microseconds) gives the
// epoch; when it has entered a later one, the boundary closes the ending
// epoch: its envelope log file, its batch and the records made of it, then
// a new batch and the reputation decay. Between boundaries it writes the
// envelope log once a second, so a crash loses at most that second.
//
//   EpochClock epochs({agent_id, slot, log, batch, reputation, aggregator, api}, log.epoch());
//   epochs.check_boundary();   // each 30 s from the loop
#pragma once

#include <cstdint>

#include "api/state.hpp"
#include "base/error.hpp"
#include "core/aggregator_link.hpp"
#include "core/batch.hpp"
#include "core/envelope_logger.hpp"
#include "core/reputation.hpp"

namespace node {

class EpochClock {
 public:
  // What the boundary reads and rewrites, owned by the node.
  struct Tables {
    const AgentId& agent_id;
    const uint64_t& slot;  // the chain slot, from the slot poll
    EnvelopeLogger& log;
    BatchAccumulator& batch;
    ReputationTracker& reputation;
    AggregatorLink& aggregator;
    api::ApiState api;
  };
  using WallClockFn = uint64_t (*)();

  EpochClock(Tables tables, uint64_t epoch) : t_(std::move(tables)), epoch_(epoch) {}

  uint64_t current() const { return epoch_; }
  // The wall clock the boundary and the portfolio read (tests move it by
  // hand). Envelope timestamps keep the real one.
  uint64_t now_micros() const { return wall_clock_(); }
  void set_wall_clock(WallClockFn fn) { wall_clock_ = fn; }

  // Runs the boundary when the wall clock has entered a later epoch; a log
  // file that cannot be written leaves the whole of it for the next check.
  void check_boundary();
  // The once-a-second write of the envelope log; a failure is logged when
  // it starts and when it ends, not every second.
  void write_log();
  // Writes the current epoch's buffered envelopes (at shutdown).
  base::Status flush_log() { return t_.log.flush(); }

 private:
  Tables t_;
  uint64_t epoch_;
  WallClockFn wall_clock_ = &batch::now_micros;
  bool log_failing_ = false;  // the last timed write of the log failed
};

}  // namespace node
