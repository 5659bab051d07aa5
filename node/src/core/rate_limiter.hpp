// InboundRateLimiter: at most 100 envelopes per peer per one-second window.
//
// Counts per forwarding peer (the gossip propagation source, or the peer
// that opened a bilateral request). The table tracks at most 10000 peers;
// when full, windows older than one second are dropped, and a peer that
// still finds no room passes untracked rather than being refused.
//
//   InboundRateLimiter limiter;
//   if (!limiter.check(peer, std::chrono::steady_clock::now())) drop();
#pragma once

#include <chrono>
#include <cstdint>
#include <unordered_map>

#include "p2p/peer_id.hpp"

namespace node {

struct InboundRateWindow {
  uint32_t count = 0;
  std::chrono::steady_clock::time_point window_start;
};

class InboundRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint32_t kMaxPerWindow = 100;
  static constexpr size_t kMaxTracked = 10000;
  static constexpr Clock::duration kWindow = std::chrono::seconds(1);

  enum class Verdict { pass, refuse, untracked };

  Verdict check(const p2p::PeerId& peer, Clock::time_point now);
  size_t size() const { return windows_.size(); }

 private:
  std::unordered_map<p2p::PeerId, InboundRateWindow> windows_;
};

}  // namespace node
