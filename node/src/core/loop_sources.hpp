// LoopSources: the node loop's table of event sources, each declared once
// with its period and its handler. A queue source (no period) is polled on
// every pass and says whether it had an event; a timer source fires once a
// period when due. A pass handles one event: it looks at the sources in
// table order from a start the caller draws at random, so that no busy
// source starves the ones after it.
//
// Plain code, no I/O: the loop passes the time and the start.
//
//   LoopSources sources;
//   sources.add_queue("outbound", [&] { return take_one_request(); });
//   sources.add_timer("beacon", 30s, now, [&] { send_beacon(); });
//   if (!sources.poll_once(Clock::now(), pick(sources.size()))) wait_until(sources.next_due());
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace node {

class LoopSources {
 public:
  using Clock = std::chrono::steady_clock;

  // A source polled on every pass: `take` handles one event when there is
  // one and returns whether it did.
  void add_queue(std::string_view name, std::function<bool()> take);
  // A timer: `fire` runs once each `period`, first when `first` has come. A
  // timer that fell behind makes up the ticks it missed, one a pass; with
  // `skip_missed` it drops them and waits a whole period from the tick it
  // ran instead.
  void add_timer(std::string_view name, Clock::duration period, Clock::time_point first, std::function<void()> fire,
                 bool skip_missed = false);

  size_t size() const { return sources_.size(); }
  // Handles at most one event, looking at the sources from index `start`
  // (modulo the size) onwards and round: whether one was handled.
  bool poll_once(Clock::time_point now, size_t start);
  // When the next timer is due; time_point::max() without timers.
  Clock::time_point next_due() const;
  // When the named timer is next due (tests).
  Clock::time_point next_due(std::string_view name) const;

 private:
  struct Source {
    std::string_view name;
    bool timer = false;
    Clock::duration period{};
    bool skip_missed = false;
    std::function<bool()> take;
    Clock::time_point next{};
  };
  std::vector<Source> sources_;
};

}  // namespace node
