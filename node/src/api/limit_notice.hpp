// LimitNotice: the log line of a limit that bites, in the API's log; which
// bites get a line (the first at once, later ones at most once a minute) is
// base::LimitNotice's rule.
//
//   LimitNotice notice{"API connection cap reached; new connections wait"};
//   notice.bite();
#pragma once

#include <string>

#include "base/limit_notice.hpp"

namespace api {

class LimitNotice {
 public:
  using Clock = base::LimitNotice::Clock;

  explicit LimitNotice(std::string what) : what_(std::move(what)) {}

  // Safe from any thread. True when this bite wrote a line.
  bool bite(Clock::time_point now = Clock::now());

 private:
  const std::string what_;
  base::LimitNotice gate_;
};

}  // namespace api
