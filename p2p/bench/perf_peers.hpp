// What the benchmarks that drive perf peer processes share: a server and a
// client (our swarm_perf_peer, PELLUM_PERF_PEER, or js-libp2p's perf.mjs)
// started once per pairing and kept across runs, warmed up before the first
// timed command, and one command timed per iteration by the peer's own
// "DONE <count> <ns>" answer. Every answer is waited for with a bound and
// every peer process dies with the harness.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "swarm/child_process.hpp"

namespace p2p::bench {

// How to start one side: our peer or the js one.
inline std::vector<std::string> perf_peer_command(const std::string& impl) {
  if (impl == "ours") return {PELLUM_PERF_PEER};
  return {node_binary(), interop_dir() + "/swarm/perf.mjs"};
}

// A server and a client connected to it, kept across benchmark runs.
struct PerfPair {
  std::unique_ptr<ChildProcess> server, client;
  std::string error;
};

// How a benchmark's pairings start: what the server is told besides
// "server", what its LISTEN line must name (empty: anything) and how the
// failure to listen reads, and the commands that warm both sides up.
struct PerfPairSetup {
  std::vector<std::string> server_args;
  std::string listen_must_name;
  std::string not_listening;
  std::vector<std::string> warm_ups;
};

// Every pairing of this run by "<server>/<client>"; clearing it stops them.
inline std::map<std::string, std::unique_ptr<PerfPair>>& perf_pairs() {
  static std::map<std::string, std::unique_ptr<PerfPair>> all;
  return all;
}

inline PerfPair& perf_pair(const std::string& server, const std::string& client, const PerfPairSetup& setup) {
  using namespace std::chrono_literals;
  auto& slot = perf_pairs()[server + "/" + client];
  if (slot) return *slot;
  slot = std::make_unique<PerfPair>();
  auto& p = *slot;
  auto cmd = perf_peer_command(server);
  cmd.push_back("server");
  cmd.insert(cmd.end(), setup.server_args.begin(), setup.server_args.end());
  p.server = std::make_unique<ChildProcess>(cmd);
  auto listen = p.server->line_with("LISTEN ", 30s);
  if (!listen || (!setup.listen_must_name.empty() && listen->find(setup.listen_must_name) == std::string::npos)) {
    p.error = server + " " + setup.not_listening;
    return p;
  }
  cmd = perf_peer_command(client);
  cmd.push_back("client");
  cmd.push_back(listen->substr(7));
  p.client = std::make_unique<ChildProcess>(cmd);
  // Warm up: connection, code paths, js's compiler.
  for (const auto& w : setup.warm_ups) {
    auto r = p.client->ask(w, 60s);
    if (!r || r->rfind("DONE ", 0) != 0) {
      p.error = client + " client warm-up \"" + w + "\": " + r.value_or("no answer");
      return p;
    }
  }
  return p;
}

// Seconds of a "DONE <count> <ns> ..." answer, or nothing.
inline std::optional<double> done_seconds(const std::optional<std::string>& answer) {
  if (!answer || answer->rfind("DONE ", 0) != 0) return std::nullopt;
  std::istringstream in(answer->substr(5));
  uint64_t count = 0, ns = 0;
  if (!(in >> count >> ns) || ns == 0) return std::nullopt;
  return static_cast<double>(ns) / 1e9;
}

// What one benchmark run of a command cost: its units per second, and the
// CPU and run-queue wait each peer spent in it.
struct PerfRun {
  double units = 0, rate = 0;
  double server_cpu = 0, client_cpu = 0;
  double server_wait = 0, client_wait = 0;
};

// Times `cmd` on the pairing's client once per iteration (manual time: the
// peer's own figure) and sets the per_second, server_cpu_s and client_cpu_s
// counters. Nothing, with the run skipped and the pairing's error set, when
// the pairing did not start or a command got no good answer in time.
inline std::optional<PerfRun> run_perf_command(benchmark::State& state, PerfPair& p, const std::string& client,
                                               const std::string& cmd, double units_per_iteration) {
  using namespace std::chrono_literals;
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return std::nullopt;
  }
  double total = 0;
  double server_cpu = p.server->cpu_seconds(), client_cpu = p.client->cpu_seconds();
  double server_wait = p.server->run_queue_wait_seconds(), client_wait = p.client->run_queue_wait_seconds();
  for (auto _ : state) {
    auto answer = p.client->ask(cmd, 120s);
    auto secs = done_seconds(answer);
    if (!secs) {
      p.error = client + " client \"" + cmd + "\": " + answer.value_or("no answer in time");
      state.SkipWithError(p.error.c_str());
      return std::nullopt;
    }
    state.SetIterationTime(*secs);
    total += *secs;
  }
  PerfRun run;
  run.units = static_cast<double>(state.iterations()) * units_per_iteration;
  run.rate = run.units / total;
  // CPU each peer spent: what tells load from cost on a busy machine.
  run.server_cpu = p.server->cpu_seconds() - server_cpu;
  run.client_cpu = p.client->cpu_seconds() - client_cpu;
  run.server_wait = p.server->run_queue_wait_seconds() - server_wait;
  run.client_wait = p.client->run_queue_wait_seconds() - client_wait;
  state.counters["per_second"] = run.rate;
  state.counters["server_cpu_s"] = run.server_cpu;
  state.counters["client_cpu_s"] = run.client_cpu;
  return run;
}

// After the runs: prints each pairing that failed and why, stops every peer
// process, then prints the machine's load average (what a figure below its
// goal is read against). True if a pairing failed.
inline bool end_perf_pairs() {
  bool failed = false;
  for (auto& [name, p] : perf_pairs()) {
    if (!p->error.empty()) {
      std::printf("pairing %s failed: %s\n", name.c_str(), p->error.c_str());
      failed = true;
    }
  }
  perf_pairs().clear();  // stops every peer process
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    char load[128] = {};
    if (std::fgets(load, sizeof load, f)) std::printf("load average during the run: %s", load);
    std::fclose(f);
  }
  return failed;
}

}  // namespace p2p::bench
