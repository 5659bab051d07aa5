// Our 10-node gossipsub mesh against a 10-node js-libp2p mesh, side by side:
// same topology, same router parameters, each node its own process, 1 KiB
// signed messages from one publisher at increasing rates. The run itself is
// tests/interop/gossipsub/bench.mjs (it drives gossipsub_interop_node and
// js_node.mjs over JSON lines); this binary starts it once, in its own
// process group, bounded in time, and turns its figures into benchmark rows:
//
//   BM_Mesh/<ours|js>/rate:<n>   delivery, p50/p99 latency, CPU per delivery
//   BM_Headline                  highest rate of each mesh at 100% delivery,
//                                their ratio (goal >= 6), the same for rates
//                                kept up with (p99 under a second), p99 and
//                                CPU per delivery at js's highest rate
//
// Run it inside tests/interop/netns-run. GOSSIP_BENCH_ARGS adds arguments to
// the script (e.g. "--rates 100,200 --seconds 1").
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

const std::string kInterop = std::string(PELLUM_SOURCE_DIR) + "/tests/interop";
constexpr auto kRunLimit = std::chrono::minutes(9);  // the script gives up at 8

// Runs argv in a process group of its own, its output passed through to our
// stderr, and kills the whole group when it ends or overruns: the script's
// twenty node processes never outlive the benchmark.
int run_bounded(std::vector<std::string> argv, std::chrono::seconds limit) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(126);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    std::fprintf(stderr, "cannot run %s\n", args[0]);
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(out[1]);
  auto until = std::chrono::steady_clock::now() + limit;
  int status = -1;
  bool overran = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      overran = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) break;
    if (r > 0) {
      char chunk[4096];
      ssize_t n = ::read(out[0], chunk, sizeof chunk);
      if (n <= 0) break;
      std::fwrite(chunk, 1, static_cast<size_t>(n), stderr);
    }
  }
  ::close(out[0]);
  if (overran) std::fprintf(stderr, "mesh benchmark: run over %lld s, killed\n", static_cast<long long>(limit.count()));
  // The script ends its nodes itself; whatever is left of the group goes now.
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return overran ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

std::vector<std::string> split_args(const char* s) {
  std::vector<std::string> v;
  if (s == nullptr) return v;
  std::istringstream in(s);
  for (std::string w; in >> w;) v.push_back(w);
  return v;
}

// One row per measured step: its figures as counters, no timing of its own.
void register_step(const std::string& kind, const json& r) {
  auto name = "BM_Mesh/" + kind + "/rate:" + std::to_string(r.value("rate", 0));
  benchmark::RegisterBenchmark(name.c_str(), [r](benchmark::State& state) {
    for (auto _ : state) {
    }
    auto num = [&](const char* k) { return r.contains(k) && r[k].is_number() ? r[k].get<double>() : -1.0; };
    state.counters["published_per_s"] = num("achieved_rate");
    state.counters["delivery_pct"] = 100 * num("delivery");
    state.counters["worst_node_pct"] = 100 * num("worst_node_delivery");
    state.counters["p50_ms"] = num("p50_ms");
    state.counters["p99_ms"] = num("p99_ms");
    state.counters["cpu_us_per_delivery"] = num("cpu_us_per_delivery");
    state.counters["starved_pct"] = num("starved_pct");
    state.counters["sustained"] = r.value("sustained", false) ? 1 : 0;
    state.counters["kept_up"] = r.value("kept_up", false) ? 1 : 0;
    if (!r.value("kept_up", false))
      state.SetLabel(r.value("sustained", false) ? "backlog" : r.value("delivery", 0.0) >= 1 ? "publisher behind" : "loss");
  })->Iterations(1);
}

void register_headline(const json& s) {
  benchmark::RegisterBenchmark("BM_Headline", [s](benchmark::State& state) {
    for (auto _ : state) {
    }
    state.counters["ours_max_rate"] = s.value("ours_max_rate", 0.0);
    state.counters["js_max_rate"] = s.value("js_max_rate", 0.0);
    auto num = [&](const char* k) { return s.contains(k) && s[k].is_number() ? s[k].get<double>() : -1.0; };
    state.counters["ratio"] = num("ratio");
    state.counters["goal_ratio"] = 6;
    state.counters["ours_max_kept_up_rate"] = num("ours_max_kept_up_rate");
    state.counters["js_max_kept_up_rate"] = num("js_max_kept_up_rate");
    state.counters["ratio_kept_up"] = num("ratio_kept_up");
    if (s.contains("p99_at_js_max")) {
      state.counters["ours_p99_ms_at_js_max"] = s["p99_at_js_max"].value("ours_ms", -1.0);
      state.counters["js_p99_ms_at_js_max"] = s["p99_at_js_max"].value("js_ms", -1.0);
      state.counters["ours_cpu_us_at_js_max"] = s["cpu_at_js_max"].value("ours_us", -1.0);
      state.counters["js_cpu_us_at_js_max"] = s["cpu_at_js_max"].value("js_us", -1.0);
    }
    if (!s["results"].contains("js") || !s["results"].contains("ours"))
      state.SkipWithError("one mesh only (--kinds): no ratio");
    else if (!s.contains("ratio") || !s["ratio"].is_number())
      state.SkipWithError("js reached 100% delivery at no rate: no ratio");
  })->Iterations(1);
}

void register_failure(std::string why) {
  benchmark::RegisterBenchmark("BM_Headline", [why](benchmark::State& state) {
    for (auto _ : state) {
    }
    state.SkipWithError(why.c_str());
  })->Iterations(1);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  std::string headline;
  const std::string node = kInterop + "/node_modules/.bin/node";
  const std::string script = kInterop + "/gossipsub/bench.mjs";
  // mkstemp: the script writes its figures into a file only we created.
  char path[] = "/tmp/gossipsub_mesh_bench.XXXXXX";
  int fd = ::mkstemp(path);
  if (fd >= 0) ::close(fd);
  const std::string out = path;
  if (fd < 0) {
    register_failure("cannot create a file in /tmp for the figures");
  } else if (::access(node.c_str(), X_OK) != 0 || ::access((kInterop + "/node_modules/@libp2p/gossipsub").c_str(), R_OK) != 0) {
    register_failure("missing " + kInterop + "/node_modules: run tests/interop/setup");
  } else {
    std::vector<std::string> args = {node, script, GOSSIPSUB_INTEROP_NODE, "--json", out};
    for (auto& a : split_args(std::getenv("GOSSIP_BENCH_ARGS"))) args.push_back(a);
    int rc = run_bounded(args, std::chrono::duration_cast<std::chrono::seconds>(kRunLimit));
    std::ifstream in(out);
    json s = json::parse(in, nullptr, false);
    ::unlink(out.c_str());
    if (rc != 0 || s.is_discarded() || !s.contains("results")) {
      register_failure("bench.mjs failed (exit " + std::to_string(rc) + "), see its output above");
    } else {
      for (const auto& [kind, steps] : s["results"].items())
        for (const auto& r : steps) register_step(kind, r);
      register_headline(s);
      if (s.contains("ratio") && s["ratio"].is_number()) {
        // The ladder runs until our mesh falls below 100%: a highest rate at
        // the ladder's top rung is a bound of the ladder, not of the mesh.
        const auto& rates = s["rates"];
        const double top = rates.is_array() && !rates.empty() ? rates.back().get<double>() : 0;
        const double ours = s.value("ours_max_rate", 0.0), ratio = s["ratio"].get<double>();
        char line[300];
        std::snprintf(line, sizeof line,
                      "gossipsub mesh: highest rate at 100%% delivery ours %.0f/s%s, js %.0f/s, ratio ours/js = %.2f "
                      "(goal >= 6) %s",
                      ours, ours >= top ? " (the ladder's top: higher untried)" : "", s.value("js_max_rate", 0.0), ratio,
                      ratio >= 6 ? "met" : "MISSED");
        headline = line;
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!headline.empty()) std::printf("%s\n", headline.c_str());
  return 0;
}
