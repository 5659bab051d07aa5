// LimitNotice: the log line of a limit that bites.
//
// A limit bites most under a flood, and one line per refused client would
// turn the flood into a flood of log lines. The first bite is logged at
// once; later ones at most once a minute, each line saying how often the
// limit bit since the one before.
//
//   LimitNotice notice{"API connection cap reached; new connections wait"};
//   notice.bite();
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace api {

class LimitNotice {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kQuietTime = std::chrono::minutes(1);

  explicit LimitNotice(std::string what) : what_(std::move(what)) {}

  // Safe from any thread. True when this bite wrote a line.
  bool bite(Clock::time_point now = Clock::now());

 private:
  const std::string what_;
  std::mutex mutex_;
  std::optional<Clock::time_point> last_line_;
  std::uint64_t unreported_ = 0;
};

}  // namespace api
