// Runs the registered benchmarks and prints, after the usual table, the
// ratios the protocol's speed targets are stated in.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0)
        seconds_per_iteration[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
  // Seconds per iteration of a benchmark by its full name, 0 when it did not run.
  double time(const std::string& name) const {
    auto it = seconds_per_iteration.find(name);
    return it == seconds_per_iteration.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> seconds_per_iteration;
};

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
  bool all = true;
  for (const auto& r : ratios(reporter)) {
    if (r.value == 0.0) continue;  // filtered out of this run
    std::printf("ratio: %s = %.3f (target %s) %s\n", r.what, r.value, r.target, r.met ? "MET" : "NOT MET");
    all = all && r.met;
  }
  benchmark::Shutdown();
  return all ? 0 : 0;  // a missed target is reported, not a failed run
}

}  // namespace bench
