/*
 * Keeps queues and timers in one list, timers wrapped to return true so both share one callable
 * type, and runs sources in turn until one handles an event.
 */
#include "core/loop_sources.hpp"

#include <algorithm>
#include <utility>

namespace node {

void LoopSources::add_queue(std::string_view name, std::function<bool()> take) {
  sources_.push_back(Source{name, false, {}, false, std::move(take), {}});
}

void LoopSources::add_timer(std::string_view name, Clock::duration period, Clock::time_point first,
                            std::function<void()> fire, bool skip_missed) {
  sources_.push_back(Source{name, true, period, skip_missed,
                            [fire = std::move(fire)] {
                              fire();
                              return true;
                            },
                            first});
}

bool LoopSources::poll_once(Clock::time_point now, size_t start) {
  const size_t n = sources_.size();
  for (size_t i = 0; i < n; ++i) {
    // With an empty table the body never runs, so the modulo never divides by zero.
    Source& s = sources_[(start + i) % n];
    if (!s.timer) {
      if (s.take()) return true;
      continue;
    }
    if (now < s.next) continue;
    // Stepping from the due time, not from now, keeps ticks from drifting. Period 10, due at 100,
    // now 135: next becomes 110, still due, so later passes catch up; with skip_missed it becomes
    // 145.
    s.next += s.period;
    if (s.skip_missed && s.next <= now) s.next = now + s.period;
    s.take();
    return true;
  }
  return false;
}

LoopSources::Clock::time_point LoopSources::next_due() const {
  auto next = Clock::time_point::max();
  for (const auto& s : sources_) {
    if (s.timer) next = std::min(next, s.next);
  }
  return next;
}

LoopSources::Clock::time_point LoopSources::next_due(std::string_view name) const {
  for (const auto& s : sources_) {
    if (s.timer && s.name == name) return s.next;
  }
  return Clock::time_point::max();
}

}  // namespace node
