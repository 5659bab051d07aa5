/*
 * Counts each peer's envelopes in a window that opens with the peer's own first envelope, not on a
 * shared clock tick.
 */
#include "core/rate_limiter.hpp"

#include <iterator>

namespace node {

InboundRateLimiter::Verdict InboundRateLimiter::check(const p2p::PeerId& peer, Clock::time_point now) {
  if (auto it = windows_.find(peer); it != windows_.end()) {
    InboundRateWindow& w = it->second;
    if (now - w.window_start >= kWindow) {
      w.window_start = now;
      w.count = 1;
      return Verdict::pass;
    }
    // The 100th envelope finds a count of 99 and passes, the 101st is refused. A refusal leaves
    // `window_start` alone, so it does not prolong the wait.
    if (w.count >= kMaxPerWindow) return Verdict::refuse;
    ++w.count;
    return Verdict::pass;
  }
  if (windows_.size() >= kMaxTracked) {
    std::erase_if(windows_, [&](const auto& kv) { return now - kv.second.window_start >= kWindow; });
    if (windows_.size() >= kMaxTracked) return Verdict::untracked;
  }
  windows_.emplace(peer, InboundRateWindow{1, now});
  return Verdict::pass;
}

}  // namespace node
