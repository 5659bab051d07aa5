/*
 * Logs a warning for each bite the gate lets through, adding the count unless it is one.
 */
#include "api/limit_notice.hpp"

#include "api/log.hpp"

namespace api {

bool LimitNotice::bite(Clock::time_point now) {
  auto line = gate_.bite(now);
  if (!line) return false;
  if (line->bites == 1) {
    kLog.warn("{}", what_);
  } else {
    kLog.warn("{} ({} times since the last report)", what_, line->bites);
  }
  return true;
}

}  // namespace api
