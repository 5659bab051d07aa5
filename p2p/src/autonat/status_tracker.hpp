// What the answers of AutoNAT servers add up to.
//
// Each answer is evidence: public at an address, or private. The first
// answer sets the status. An answer that agrees raises the confidence (up
// to the maximum); one that disagrees lowers it, and only when the
// confidence is already zero does it set the status anew. So a status that
// several servers confirmed takes as many contrary answers to turn, and one
// server that cannot dial us (or lies) does not flip it.
#pragma once

#include <optional>

#include "p2p/autonat.hpp"

namespace p2p::autonat {

class StatusTracker {
 public:
  explicit StatusTracker(unsigned confidence_max) : max_(confidence_max) {}

  // Records one answer; returns the previous status when it changed.
  std::optional<NatStatus> record(const NatStatus& evidence);

  const NatStatus& status() const { return status_; }
  unsigned confidence() const { return confidence_; }
  // Known, and confirmed by as many agreeing answers as it takes.
  bool confirmed() const { return status_.kind != NatStatus::Kind::Unknown && confidence_ >= max_; }

 private:
  unsigned max_;
  NatStatus status_;
  unsigned confidence_ = 0;
};

}  // namespace p2p::autonat
