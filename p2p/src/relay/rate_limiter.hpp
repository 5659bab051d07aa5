// RateLimiter: at most `limit` requests per `interval` for each key (a peer,
// an IP address), with a bounded table.
//
// A generic cell rate: each request moves the key's theoretical arrival time
// on by interval/limit, and a request is allowed while that time is less
// than a whole interval ahead of now. A burst of `limit` is allowed at once,
// then one every interval/limit. A key whose time has passed holds nothing
// and is forgotten, so the table holds only keys seen in the last interval;
// past `max_keys` of those, requests of new keys are refused.
//
//   RateLimiter<PeerId> per_peer(30, std::chrono::seconds(120));
//   if (!per_peer.try_take(peer, Clock::now())) refuse();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace p2p::relay::detail {

template <class Key, class Hash = std::hash<Key>>
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimiter(uint32_t limit, Clock::duration interval, size_t max_keys = 16384)
      : step_(limit == 0 ? interval : interval / limit), window_(interval), limit_(limit), max_keys_(max_keys) {}

  bool try_take(const Key& key, Clock::time_point now) {
    if (limit_ == 0) return false;
    auto it = keys_.find(key);
    if (it == keys_.end()) {
      if (keys_.size() >= max_keys_) forget_idle(now);
      if (keys_.size() >= max_keys_) return false;
      it = keys_.emplace(key, now).first;
    }
    auto& tat = it->second;
    if (tat < now) tat = now;
    if (tat + step_ > now + window_) return false;
    tat += step_;
    return true;
  }

  size_t keys() const { return keys_.size(); }

 private:
  void forget_idle(Clock::time_point now) {
    std::erase_if(keys_, [now](const auto& kv) { return kv.second <= now; });
  }

  Clock::duration step_;
  Clock::duration window_;
  uint32_t limit_;
  size_t max_keys_;
  std::unordered_map<Key, Clock::time_point, Hash> keys_;
};

}  // namespace p2p::relay::detail
