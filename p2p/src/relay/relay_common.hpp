// What the relay's server and client share: their log target, and the wall
// clock that reservations expire by.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "base/log.hpp"

namespace p2p::relay {

inline const base::Logger kLog{"libp2p::relay"};

// Seconds since the epoch, as a reservation's expiry is written.
inline uint64_t unix_now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count()));
}

}  // namespace p2p::relay
