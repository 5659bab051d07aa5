#include "base/limit_notice.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(LimitNotice, LinesCountTheBitesTheyStandForAndTheTimeSinceTheLast) {
  struct Bite {
    std::chrono::seconds at;
    std::optional<std::uint64_t> line_bites;  // none: no line
    std::optional<std::chrono::seconds> since_last;
  };
  const std::vector<Bite> bites = {
      {0s, 1, std::nullopt},  // the first bite: a line at once, none before it
      {0s, {}, {}},           {1s, {}, {}}, {59s, {}, {}},
      {60s, 4, 60s},          // a minute after the last line: the three held back and this one
      {61s, {}, {}},          {119s, {}, {}},
      {300s, 3, 240s},        // after a quiet spell
      {300s, {}, {}},
  };
  base::LimitNotice notice;
  const auto t0 = base::LimitNotice::Clock::now();
  for (const Bite& b : bites) {
    auto line = notice.bite(t0 + b.at);
    ASSERT_EQ(line.has_value(), b.line_bites.has_value()) << b.at.count();
    if (!line) continue;
    EXPECT_EQ(line->bites, *b.line_bites) << b.at.count();
    EXPECT_EQ(line->since_last, b.since_last) << b.at.count();
  }
}

}  // namespace
