// Runs the registered benchmarks and prints, after the usual table, the
// ratios the protocol's speed targets are stated in.
#pragma once

#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      seconds_per_iteration[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
      for (const auto& [name, c] : r.counters) counters[r.benchmark_name() + ":" + name] = c.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Seconds per iteration of a benchmark by its full name, 0 when it did not run.
  double time(const std::string& name) const {
    auto it = seconds_per_iteration.find(name);
    return it == seconds_per_iteration.end() ? 0.0 : it->second;
  }
  // A user counter of a benchmark, "BM_Name:counter"; 0 when absent.
  double counter(const std::string& key) const {
    auto it = counters.find(key);
    return it == counters.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> seconds_per_iteration;
  std::map<std::string, double> counters;
};

// CPU time of the calling thread in nanoseconds: time spent preempted by
// other work on a busy machine does not count.
inline int64_t thread_cpu_ns() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Times two operations alternately in thread CPU time, so that changes in
// machine load during the run affect both alike, and sets `counter` to
// time(a) / time(b). `a` runs `a_reps` times per turn (for operations too
// short to time one by one) and its time is divided accordingly.
template <class A, class B>
void interleaved(benchmark::State& state, const char* counter, A&& a, B&& b, int a_reps = 1) {
  int64_t ta = 0, tb = 0;
  for (auto _ : state) {
    int64_t t0 = thread_cpu_ns();
    for (int i = 0; i < a_reps; ++i) a();
    int64_t t1 = thread_cpu_ns();
    b();
    int64_t t2 = thread_cpu_ns();
    ta += t1 - t0;
    tb += t2 - t1;
  }
  state.counters[counter] = tb > 0 ? static_cast<double>(ta) / a_reps / static_cast<double>(tb) : 0.0;
}

struct Ratio {
  const char* what;
  double value;
  const char* target;  // e.g. ">= 0.90"
  bool met;
};

inline int run_and_report(int argc, char** argv, const std::function<std::vector<Ratio>(const RatioReporter&)>& ratios) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  for (const auto& r : ratios(reporter)) {
    if (r.value == 0.0) continue;  // filtered out of this run
    std::printf("ratio: %s = %.3f (target %s) %s\n", r.what, r.value, r.target, r.met ? "MET" : "NOT MET");
  }
  benchmark::Shutdown();
  // A missed target is reported, not a failed run: timings on a loaded
  // machine say little, and the other benchmarks should still run.
  return 0;
}

}  // namespace bench
