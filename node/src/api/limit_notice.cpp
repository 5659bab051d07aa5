#include "api/limit_notice.hpp"

#include <utility>

#include "api/log.hpp"

namespace api {

bool LimitNotice::bite(Clock::time_point now) {
  std::uint64_t count;
  {
    std::lock_guard lock(mutex_);
    ++unreported_;
    if (last_line_ && now - *last_line_ < kQuietTime) return false;
    last_line_ = now;
    count = std::exchange(unreported_, 0);
  }
  if (count == 1) {
    kLog.warn("{}", what_);
  } else {
    kLog.warn("{} ({} times since the last report)", what_, count);
  }
  return true;
}

}  // namespace api
