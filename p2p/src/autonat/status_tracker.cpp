/*
 * Applies one answer at a time to the status and its confidence counter.
 */
#include "autonat/status_tracker.hpp"

#include <utility>

namespace p2p::autonat {

std::optional<NatStatus> StatusTracker::record(const NatStatus& evidence) {
  if (evidence.kind == NatStatus::Kind::Unknown) return std::nullopt;
  if (evidence == status_) {
    if (confidence_ < max_) ++confidence_;
    return std::nullopt;
  }
  // At confidence 2, two contrary answers lower it to 0 and a third replaces the status.
  if (status_.kind != NatStatus::Kind::Unknown && confidence_ > 0) {
    --confidence_;
    return std::nullopt;
  }
  auto old = std::exchange(status_, evidence);
  confidence_ = 0;
  return old;
}

}  // namespace p2p::autonat
