// Our swarm next to js-libp2p, TCP + Noise + Yamux over loopback, measured by
// one harness in one run. Each side is a peer process of its own (our
// swarm_perf_peer, or js-libp2p's perf.mjs) speaking /perf/1.0.0; the
// harness starts a server and a client for each pairing and times what the
// client reports:
//   BM_Upload/<server>/<client>      bytes per second through one stream
//   BM_Download/<server>/<client>    the same, server to client
//   BM_Handshakes/<server>/<client>  fresh connections per second: dial, Noise,
//                                    Yamux, one perf stream, close
//   BM_RawChaCha20Poly1305           the AEAD of our Noise (OpenSSL) alone
// and prints the ratios: ours/ours against js/js (throughput goal >= 5,
// handshakes goal >= 3), ours/ours throughput against raw ChaCha20-Poly1305
// (goal >= 0.25); the mixed pairings are for information. Every figure is
// wall-clock, the raw AEAD's too, so on a busy machine all lose alike; the
// CPU each peer process spent and its time runnable but waiting for a CPU
// are printed beside (server_cpu_s, client_cpu_s, *_runq_s, and bytes per
// CPU-second of the busier peer) to tell load from cost.
//
// Run inside tests/interop/netns-run. Every child process dies with the
// harness; every answer is waited for with a bound.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>

#include "../perf_peers.hpp"
#include "../raw_aead.hpp"

namespace {

constexpr uint64_t kTransfer = 64 << 20;
constexpr int kHandshakesPerIteration = 25;

const p2p::bench::PerfPairSetup kSetup{
    {}, "", "server did not start listening", {"upload 16777216", "download 16777216", "handshakes 5"}};

// Rates of the last run of each benchmark, for the summary.
std::map<std::string, double>& rates() {
  static std::map<std::string, double> all;
  return all;
}

void run_command(benchmark::State& state, const std::string& name, const std::string& server,
                 const std::string& client, const std::string& cmd, double units_per_iteration) {
  auto run = p2p::bench::run_perf_command(state, p2p::bench::perf_pair(server, client, kSetup), client, cmd,
                                          units_per_iteration);
  if (!run) return;
  rates()[name + "/" + server + "/" + client] = run->rate;
  state.counters["server_runq_s"] = run->server_wait;
  state.counters["client_runq_s"] = run->client_wait;
  // The busier peer's CPU: the rate that does not depend on how loaded the machine is.
  if (run->server_cpu > 0 && run->client_cpu > 0)
    rates()[name + "/" + server + "/" + client + "/per_cpu_s"] =
        run->units / std::max(run->server_cpu, run->client_cpu);
}

void BM_Upload(benchmark::State& state, std::string server, std::string client) {
  run_command(state, "BM_Upload", server, client, "upload " + std::to_string(kTransfer), static_cast<double>(kTransfer));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}

void BM_Download(benchmark::State& state, std::string server, std::string client) {
  run_command(state, "BM_Download", server, client, "download " + std::to_string(kTransfer), static_cast<double>(kTransfer));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}

void BM_Handshakes(benchmark::State& state, std::string server, std::string client) {
  run_command(state, "BM_Handshakes", server, client, "handshakes " + std::to_string(kHandshakesPerIteration), kHandshakesPerIteration);
}

// The AEAD of our Noise sessions, in the same message size (64 KiB).
void BM_RawChaCha20Poly1305(benchmark::State& state) {
  p2p::bench::raw_chacha20poly1305_seal(state, 64 * 1024);
}

const std::vector<std::pair<std::string, std::string>> kPairings = {
    {"ours", "ours"}, {"js", "js"}, {"js", "ours"}, {"ours", "js"}};

void register_all() {
  // Wall-clock time, as the transfers are timed: on a busy machine both lose
  // the same share of the CPU.
  benchmark::RegisterBenchmark("BM_RawChaCha20Poly1305", BM_RawChaCha20Poly1305)->UseRealTime()->MinTime(0.5);
  for (const auto& [server, client] : kPairings) {
    auto name = [&](const char* what) { return std::string(what) + "/" + server + "/" + client; };
    benchmark::RegisterBenchmark(name("BM_Upload").c_str(), BM_Upload, server, client)
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);
    if (server == client) {
      benchmark::RegisterBenchmark(name("BM_Download").c_str(), BM_Download, server, client)
          ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);
    }
    benchmark::RegisterBenchmark(name("BM_Handshakes").c_str(), BM_Handshakes, server, client)
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);
  }
}

// Bytes per second of the raw AEAD come from the reporter (the benchmark
// library times it); the rest from the peers' own clocks.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      if (r.benchmark_name().rfind("BM_RawChaCha20Poly1305", 0) == 0) {
        auto it = r.counters.find("bytes_per_second");
        if (it != r.counters.end()) raw = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double raw = 0;
};

void compare(const char* what, const std::string& ours, const std::string& theirs, double goal, const char* unit,
             double scale) {
  auto& r = rates();
  if (!r.contains(ours) || !r.contains(theirs)) return;
  double ratio = r[ours] / r[theirs];
  std::printf("%s: ours/ours %.1f %s, js/js %.1f %s: ratio ours/js = %.2f (goal >= %.0f): %s\n", what,
              r[ours] / scale, unit, r[theirs] / scale, unit, ratio, goal, ratio >= goal ? "met" : "MISSED");
}

void inform(const char* what, const std::string& name, const char* unit, double scale) {
  auto& r = rates();
  if (r.contains(name)) std::printf("  (informative) %s %s: %.1f %s\n", what, name.c_str(), r[name] / scale, unit);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (auto missing = p2p::bench::js_missing(); !missing.empty()) {
    std::fprintf(stderr, "swarm_bench: %s\n", missing.c_str());
    return 1;
  }
  register_all();
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  bool failed = p2p::bench::end_perf_pairs();

  constexpr double MB = 1e6;
  compare("throughput, one stream (upload)", "BM_Upload/ours/ours", "BM_Upload/js/js", 5, "MB/s", MB);
  compare("throughput, one stream (download)", "BM_Download/ours/ours", "BM_Download/js/js", 5, "MB/s", MB);
  if (rates().contains("BM_Upload/ours/ours") && reporter.raw > 0) {
    double ratio = rates()["BM_Upload/ours/ours"] / reporter.raw;
    std::printf("throughput ours/ours against raw ChaCha20-Poly1305 (%.1f MB/s): %.3f (goal >= 0.25): %s\n",
                reporter.raw / MB, ratio, ratio >= 0.25 ? "met" : "MISSED");
  }
  for (const char* n : {"BM_Upload/ours/ours", "BM_Upload/js/js", "BM_Download/ours/ours", "BM_Download/js/js"}) {
    auto key = std::string(n) + "/per_cpu_s";
    if (rates().contains(key))
      std::printf("  (informative) %s: %.1f MB per CPU-second of the busier peer\n", n, rates()[key] / MB);
  }
  compare("connection setup", "BM_Handshakes/ours/ours", "BM_Handshakes/js/js", 3, "handshakes/s", 1);
  inform("upload, js server / our client", "BM_Upload/js/ours", "MB/s", MB);
  inform("upload, our server / js client", "BM_Upload/ours/js", "MB/s", MB);
  inform("handshakes, js server / our client", "BM_Handshakes/js/ours", "handshakes/s", 1);
  inform("handshakes, our server / js client", "BM_Handshakes/ours/js", "handshakes/s", 1);
  return failed ? 1 : 0;
}
