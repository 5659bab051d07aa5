// LimitNotice: tells the operator that a limit bites, without letting the
// flood that makes it bite turn into a flood of log lines: the first bite is
// logged at once, later ones at most once a minute with how many there were.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"

namespace p2p::detail {

class LimitNotice {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kQuiet{60};

  // `counter` counts every bite (one of LimitCounters' fields).
  explicit LimitNotice(uint64_t& counter) : counter_(counter) {}

  // One bite; `what` names the limit and its value ("inbound connections
  // per IP address (16)"), `detail` what was done ("refused a connection
  // from /ip4/10.0.0.7/tcp/4001").
  void bite(const base::Logger& log, std::string_view what, std::string_view detail) {
    ++counter_;
    ++unlogged_;
    auto now = Clock::now();
    if (last_ && now - *last_ < kQuiet) return;
    if (!last_)
      log.warn("limit reached: {}; {}; later cases are logged at most once a minute", what, detail);
    else
      log.warn("limit reached: {}; {} case(s) in the last {} s, the latest: {}", what, unlogged_,
               std::chrono::duration_cast<std::chrono::seconds>(now - *last_).count(), detail);
    last_ = now;
    unlogged_ = 0;
  }

 private:
  uint64_t& counter_;
  std::optional<Clock::time_point> last_;
  uint64_t unlogged_ = 0;
};

}  // namespace p2p::detail
