#include "core/loop_sources.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace node {
namespace {

using namespace std::chrono_literals;
using Clock = LoopSources::Clock;

// Three queues and a timer, each recording its name when it handles an
// event; `ready[i]` says whether source i has one (the timer's: whether it
// is due).
struct SourceTable {
  explicit SourceTable(std::vector<bool> has) : ready(std::move(has)) {
    for (size_t i = 0; i < 3; ++i) {
      sources.add_queue(kNames[i], [this, i] {
        if (!ready[i]) return false;
        handled.push_back(kNames[i]);
        return true;
      });
    }
    sources.add_timer(kNames[3], 10s, ready[3] ? t0 : t0 + 1h, [this] { handled.push_back(kNames[3]); });
  }
  static constexpr const char* kNames[] = {"a", "b", "c", "timer"};
  Clock::time_point t0 = Clock::now();
  std::vector<bool> ready;
  std::vector<std::string> handled;
  LoopSources sources;
};

// One pass handles the first source with an event at or after the start,
// wrapping round: a source that always has one does not hide the others
// from a pass that starts past it.
TEST(LoopSources, PassTakesFirstReadySourceFromItsStart) {
  struct Case {
    std::vector<bool> ready;
    size_t start;
    std::string expect;  // "" when nothing is handled
  };
  const Case cases[] = {
      {{true, true, true, true}, 0, "a"},
      {{true, true, true, true}, 2, "c"},
      {{true, false, false, false}, 1, "a"},      // wraps round to the busy one
      {{true, false, true, false}, 1, "c"},       // an empty queue is passed over
      {{true, false, false, true}, 3, "timer"},   // the due timer, not the busy queue
      {{true, false, false, true}, 7, "timer"},   // the start is taken modulo the size
      {{false, false, false, false}, 0, ""},
  };
  for (const auto& c : cases) {
    SourceTable t(c.ready);
    bool any = t.sources.poll_once(t.t0, c.start);
    EXPECT_EQ(any, !c.expect.empty()) << "start " << c.start;
    ASSERT_EQ(t.handled.size(), c.expect.empty() ? 0u : 1u) << "one event a pass, start " << c.start;
    if (!c.expect.empty()) {
      EXPECT_EQ(t.handled[0], c.expect) << "start " << c.start;
    }
  }
}

// A timer runs once a period. One that fell behind makes up what it missed,
// one tick a pass, unless it skips missed ticks: then it runs once and waits
// a whole period from now.
TEST(LoopSources, TimerMakesUpOrSkipsMissedTicks) {
  for (bool skip : {false, true}) {
    LoopSources sources;
    const auto t0 = Clock::now();
    int fired = 0;
    sources.add_timer("t", 1s, t0, [&] { ++fired; }, skip);
    const auto late = t0 + 3500ms;
    int passes = 0;
    while (sources.poll_once(late, 0) && passes < 10) ++passes;
    EXPECT_EQ(fired, skip ? 1 : 4) << "skip_missed=" << skip;
    EXPECT_EQ(sources.next_due("t"), skip ? late + 1s : t0 + 4s) << "skip_missed=" << skip;
  }
}

TEST(LoopSources, NextDueIsTheEarliestTimer) {
  LoopSources sources;
  const auto t0 = Clock::now();
  EXPECT_EQ(sources.next_due(), Clock::time_point::max()) << "no timers, no deadline";
  sources.add_queue("q", [] { return false; });
  sources.add_timer("slow", 60s, t0 + 60s, [] {});
  sources.add_timer("fast", 1s, t0 + 1s, [] {});
  EXPECT_EQ(sources.next_due(), t0 + 1s);
  ASSERT_TRUE(sources.poll_once(t0 + 1s, 0));
  EXPECT_EQ(sources.next_due(), t0 + 2s) << "the fired timer moved on by its period";
  EXPECT_FALSE(sources.poll_once(t0 + 1s, 0)) << "nothing else is due";
}

}  // namespace
}  // namespace node
