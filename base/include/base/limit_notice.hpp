// LimitNotice: when a limit that bites may write a log line.
//
// A limit bites most under a flood, and one line per bite would turn the
// flood into a flood of log lines. The first bite gets a line at once; later
// ones at most one a minute, the line saying how many bites it stands for and
// how long since the line before. The callers word the line themselves.
//
//   base::LimitNotice notice;
//   if (auto line = notice.bite()) log.warn("... ({} times)", line->bites);
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace base {

class LimitNotice {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kQuietTime = std::chrono::minutes(1);

  // What the line a bite earned stands for.
  struct Line {
    std::uint64_t bites;  // since the line before, this one included
    // Since the line before; none for the first line.
    std::optional<Clock::duration> since_last;
  };

  // Safe from any thread. A Line when this bite is to be logged.
  std::optional<Line> bite(Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mutex_);
    ++unreported_;
    if (last_line_ && now - *last_line_ < kQuietTime) return std::nullopt;
    Line line{unreported_, std::nullopt};
    if (last_line_) line.since_last = now - *last_line_;
    last_line_ = now;
    unreported_ = 0;
    return line;
  }

 private:
  std::mutex mutex_;
  std::optional<Clock::time_point> last_line_;
  std::uint64_t unreported_ = 0;
};

}  // namespace base
