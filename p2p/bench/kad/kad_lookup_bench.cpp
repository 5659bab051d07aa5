// FIND_NODE lookups on Kademlia networks of ours, in one process on
// loopback: every node starts knowing only node 0, each runs a bootstrap
// walk in turn, then 300 lookups between random pairs. Then the same on a
// network of js-libp2p kad-dht nodes (tests/interop/kad/bench.mjs, in one
// process of its own), and ours against it as a ratio.
//
//   BM_FindNode/nodes:N     hops and milliseconds per lookup (mean, p99),
//                           share of lookups that found their target
//                           (goal: all), bytes per routing-table entry;
//                           100 nodes, and 20 to set beside js
//   BM_FindNodeJs/nodes:20  the same figures of 20 js nodes (100 lookups,
//                           no memory figure); the summary line gives
//                           ours/js for time and hops per lookup
//
// Run it inside tests/interop/netns-run.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "../swarm/child_process.hpp"

#include "p2p/identify.hpp"
#include "p2p/kademlia.hpp"
#include "p2p/swarm.hpp"

namespace {

namespace asio = boost::asio;
using namespace p2p;

// The figures of one network, for the summary.
struct Figures {
  // NaN stands for "not measured". It passes through the divisions and lets summary() tell a
  // missing figure from a real zero.
  double found = std::nan(""), hops_mean = std::nan(""), hops_p99 = std::nan("");
  double ms_mean = std::nan(""), ms_p99 = std::nan(""), entries_per_node = std::nan("");
};
// BM_FindNode and BM_FindNodeJs fill these, and summary() reads them once all benchmarks have run.
std::map<size_t, Figures> g_ours;  // by network size
Figures g_js;
// Used for both networks, so that the summary compares equal sizes.
constexpr size_t kJsNodes = 20;

// One peer: a swarm with Kademlia and Identify as its handlers, all nodes sharing one io_context.
// Listening on port 0 lets the system pick a free port; the constructor runs the context until the
// address is known, so callers may take listen_addresses().front() straight away.
struct Node {
  explicit Node(asio::io_context& io) {
    SwarmConfig sc;
    // The whole network connects from 127.0.0.1.
    sc.limits.max_inbound_per_ip = 1024;
    swarm = std::move(*Swarm::create(io.get_executor(), Keypair::generate(), sc,
                                     [](SwarmEvent) -> asio::awaitable<void> { co_return; }));
    kad::KademliaConfig kc;
    kc.bootstrap_interval = std::chrono::milliseconds(0);
    dht = std::make_shared<kad::Kademlia>(kc, [](kad::KademliaEvent) -> asio::awaitable<void> { co_return; });
    // A plain pointer, so the callback does not own the Kademlia object; the node's `dht` member
    // keeps it alive.
    auto* d = dht.get();
    // Feeds the routing table: when a peer identifies itself and lists the Kademlia protocol, its
    // listen addresses are added. Peers without that protocol are left out, since they could not
    // answer a lookup.
    identify = std::make_shared<Identify>(IdentifyConfig{}, [d](IdentifyEvent ev) -> asio::awaitable<void> {
      if (auto* e = std::get_if<IdentifyReceived>(&ev))
        if (std::find(e->info.protocols.begin(), e->info.protocols.end(), kad::kProtocol) != e->info.protocols.end())
          for (const auto& a : e->info.listen_addrs) d->add_address(e->peer_id, a);
      co_return;
    });
    // Both handlers are in place before listening starts, so the first connection already finds
    // them.
    swarm->add_handler(dht);
    swarm->add_handler(identify);
    (void)swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    while (swarm->listen_addresses().empty()) io.run_one();
  }
  // The Kademlia side stops first, while the swarm it works over is still there.
  ~Node() {
    dht->shutdown();
    swarm->shutdown();
  }
  std::unique_ptr<Swarm> swarm;
  std::shared_ptr<kad::Kademlia> dht;
  std::shared_ptr<Identify> identify;
};

// Drives one coroutine to its end on the shared context, which also runs the other nodes' work, so
// their replies can arrive. There is no time limit: the task must finish by itself and give a
// value.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  // The lambda captures nothing and takes the task and the pointer as parameters. Parameters are
  // copied into the coroutine's frame, while captures would be gone with the temporary lambda.
  asio::co_spawn(
      io, [](asio::awaitable<T> t, std::optional<T>* out) -> asio::awaitable<void> { out->emplace(co_await std::move(t)); }(
              std::move(task), &out),
      asio::detached);
  // The coroutine writes through a pointer to `out` on this stack, so the function must not return
  // before the value is there. restart() is needed because a context that ran out of work stays
  // stopped.
  while (!out) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return std::move(*out);
}

void BM_FindNode(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const size_t lookups = 300;
  for (auto _ : state) {
    asio::io_context io;
    std::vector<std::unique_ptr<Node>> nodes;
    for (size_t i = 0; i < n; ++i) nodes.push_back(std::make_unique<Node>(io));
    for (size_t i = 1; i < n; ++i)
      nodes[i]->dht->add_address(nodes[0]->swarm->local_peer_id(), nodes[0]->swarm->listen_addresses().front());
    // The walks run one after the other, so later nodes meet tables that earlier ones have filled.
    // Node 0 runs none, as it was given no address to start from.
    for (size_t i = 1; i < n; ++i) (void)run(io, nodes[i]->dht->bootstrap());

    // A fixed seed repeats the same pairs of indices from run to run, though the nodes' keys are
    // new each time.
    std::mt19937 rng(7);
    std::uniform_int_distribution<size_t> pick(0, n - 1);
    std::vector<double> ms, hops;
    size_t found = 0;
    for (size_t l = 0; l < lookups; ++l) {
      size_t from = pick(rng), to = pick(rng);
      // A node never looks itself up: on 100 nodes, 99 to 99 becomes 99 to 0.
      if (from == to) to = (to + 1) % n;
      const auto& target = nodes[to]->swarm->local_peer_id();
      auto r = run(io, nodes[from]->dht->find_node(target));
      // Found means that the target itself heads the list. Its XOR distance to itself is zero, so
      // no other peer can be closer.
      if (r && !r->closest.empty() && r->closest.front().id == target) ++found;
      // A failed lookup lowers the found share but adds no time or hops, so the means cover only
      // lookups that returned a result.
      if (r) {
        // The lookup's own duration is used because run() works in slices of 5 ms, too coarse for
        // timing it from outside.
        ms.push_back(std::chrono::duration<double, std::milli>(r->stats.duration).count());
        hops.push_back(static_cast<double>(r->stats.hops));
      }
    }
    size_t entries = 0, bytes = 0;
    for (const auto& node : nodes) {
      entries += node->dht->num_peers();
      bytes += node->dht->routing_table_memory();
    }
    auto mean = [](const std::vector<double>& v) {
      double s = 0;
      for (double x : v) s += x;
      return v.empty() ? 0 : s / static_cast<double>(v.size());
    };
    // Takes a copy because it sorts. With 300 values the index is 297, the 298th smallest; with
    // one value it is 0.
    auto p99 = [](std::vector<double> v) {
      if (v.empty()) return 0.0;
      std::sort(v.begin(), v.end());
      return v[std::min(v.size() - 1, v.size() * 99 / 100)];
    };
    double share = static_cast<double>(found) / static_cast<double>(lookups);
    g_ours[n] = Figures{share, mean(hops), p99(hops), mean(ms), p99(ms),
                        static_cast<double>(entries) / static_cast<double>(n)};
    state.counters["hops_mean"] = mean(hops);
    state.counters["hops_p99"] = p99(hops);
    state.counters["ms_mean"] = mean(ms);
    state.counters["ms_p99"] = p99(ms);
    state.counters["found"] = share;
    state.counters["entries_per_node"] = static_cast<double>(entries) / static_cast<double>(n);
    state.counters["bytes_per_entry"] = entries ? static_cast<double>(bytes) / static_cast<double>(entries) : 0;
    std::printf("FIND_NODE on %zu nodes: %zu lookups, %.1f%% found (goal: all, %s), hops %.2f mean / %.0f p99, "
                "%.2f ms mean / %.2f ms p99, %.1f entries per table, %.0f bytes per entry\n",
                n, lookups, 100 * share, found == lookups ? "met" : "MISSED", mean(hops), p99(hops), mean(ms), p99(ms),
                static_cast<double>(entries) / static_cast<double>(n),
                entries ? static_cast<double>(bytes) / static_cast<double>(entries) : 0.0);
  }
}
// A single iteration builds the whole network, and the row's own time includes that and the
// bootstrap walks. The figures per lookup are in the counters.
BENCHMARK(BM_FindNode)->ArgName("nodes")->Arg(100)->Arg(kJsNodes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindNodeJs(benchmark::State& state) {
  for (auto _ : state) {
    if (auto missing = bench::js_missing(); !missing.empty()) {
      // SkipWithError does not leave the loop, so the break has to follow it.
      state.SkipWithError(missing.c_str());
      break;
    }
    bench::ChildProcess js({bench::node_binary(), bench::interop_dir() + "/kad/bench.mjs",
                            std::to_string(state.range(0)), "100"});
    auto done = js.line_with("DONE ", std::chrono::seconds(250));
    if (!done) {
      state.SkipWithError("the js network gave no figures within 250 s (see above)");
      break;
    }
    // Drops the five characters of "DONE ". Text that does not parse gives a discarded value
    // instead of an exception, and then every figure below becomes NaN.
    auto r = nlohmann::json::parse(done->substr(5), nullptr, false);
    auto num = [&](const char* k) { return r.is_object() && r.contains(k) && r[k].is_number() ? r[k].get<double>() : std::nan(""); };
    g_js = Figures{num("found"), num("hops_mean"), num("hops_p99"), num("ms_mean"), num("ms_p99"), num("entries_per_node")};
    state.counters["hops_mean"] = g_js.hops_mean;
    state.counters["hops_p99"] = g_js.hops_p99;
    state.counters["ms_mean"] = g_js.ms_mean;
    state.counters["ms_p99"] = g_js.ms_p99;
    state.counters["found"] = g_js.found;
    state.counters["entries_per_node"] = g_js.entries_per_node;
    std::printf("FIND_NODE on %lld js nodes: %.0f lookups, %.1f%% found, hops %.2f mean / %.0f p99, "
                "%.2f ms mean / %.2f ms p99, %.1f entries per table\n",
                static_cast<long long>(state.range(0)), num("lookups"), 100 * g_js.found, g_js.hops_mean, g_js.hops_p99,
                g_js.ms_mean, g_js.ms_p99, g_js.entries_per_node);
  }
}
BENCHMARK(BM_FindNodeJs)->ArgName("nodes")->Arg(kJsNodes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints only when both networks of kJsNodes were measured, so a filtered run or a skipped js row
// gives no line. A ratio below 1 means ours took less: 2 ms against 4 ms prints 0.500.
void summary() {
  auto it = g_ours.find(kJsNodes);
  if (it == g_ours.end() || std::isnan(g_js.ms_mean)) return;
  const Figures& o = it->second;
  std::printf("FIND_NODE on %zu nodes, ours/js: time per lookup %.3f (mean), %.3f (p99); hops %.2f (mean); "
              "found %.1f%% / %.1f%%\n",
              kJsNodes, o.ms_mean / g_js.ms_mean, o.ms_p99 / g_js.ms_p99, o.hops_mean / g_js.hops_mean, 100 * o.found,
              100 * g_js.found);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Has to come after the benchmarks, which fill the figures it reads.
  summary();
  return 0;
}
