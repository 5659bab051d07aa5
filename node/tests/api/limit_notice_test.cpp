#include "api/limit_notice.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(LimitNotice, FirstBiteAtOnceThenAtMostOnceAMinute) {
  struct Bite {
    std::chrono::seconds at;
    bool logged;
  };
  const std::vector<Bite> bites = {
      {0s, true},    // the first bite
      {0s, false},   {1s, false}, {59s, false},
      {60s, true},   // a minute after the last line
      {61s, false},  {119s, false},
      {300s, true},  // after a quiet spell
      {300s, false},
  };
  api::LimitNotice notice("test limit reached");
  const auto t0 = api::LimitNotice::Clock::now();
  for (const Bite& b : bites) EXPECT_EQ(notice.bite(t0 + b.at), b.logged) << b.at.count();
}

}  // namespace
