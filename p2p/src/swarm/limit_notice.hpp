// LimitNotice: tells the operator that a limit bites, without letting the
// flood that makes it bite turn into a flood of log lines (base::LimitNotice
// decides which bites get a line), and counts every bite.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/limit_notice.hpp"
#include "base/log.hpp"

namespace p2p::detail {

class LimitNotice {
 public:
  // `counter` counts every bite (one of LimitCounters' fields).
  explicit LimitNotice(uint64_t& counter) : counter_(counter) {}

  // One bite; `what` names the limit and its value ("inbound connections
  // per IP address (16)"), `detail` what was done ("refused a connection
  // from /ip4/10.0.0.7/tcp/4001").
  void bite(const base::Logger& log, std::string_view what, std::string_view detail) {
    ++counter_;
    auto line = gate_.bite();
    if (!line) return;
    if (!line->since_last)
      log.warn("limit reached: {}; {}; later cases are logged at most once a minute", what, detail);
    else
      log.warn("limit reached: {}; {} case(s) in the last {} s, the latest: {}", what, line->bites,
               std::chrono::duration_cast<std::chrono::seconds>(*line->since_last).count(), detail);
  }

 private:
  uint64_t& counter_;
  base::LimitNotice gate_;
};

}  // namespace p2p::detail
