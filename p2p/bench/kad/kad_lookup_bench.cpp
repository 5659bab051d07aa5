// FIND_NODE lookups on a 100-node Kademlia network of ours, in one process
// on loopback: every node starts knowing only node 0, each runs a bootstrap
// walk in turn, then 300 lookups between random pairs.
//
//   BM_FindNode/nodes:100   hops and milliseconds per lookup (mean, p99),
//                           share of lookups that found their target
//                           (goal: all), bytes per routing-table entry
//
// Run it inside tests/interop/netns-run.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "p2p/identify.hpp"
#include "p2p/kademlia.hpp"
#include "p2p/swarm.hpp"

namespace {

namespace asio = boost::asio;
using namespace p2p;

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
    auto* d = dht.get();
    identify = std::make_shared<Identify>(IdentifyConfig{}, [d](IdentifyEvent ev) -> asio::awaitable<void> {
      if (auto* e = std::get_if<IdentifyReceived>(&ev))
        if (std::find(e->info.protocols.begin(), e->info.protocols.end(), kad::kProtocol) != e->info.protocols.end())
          for (const auto& a : e->info.listen_addrs) d->add_address(e->peer_id, a);
      co_return;
    });
    swarm->add_handler(dht);
    swarm->add_handler(identify);
    (void)swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    while (swarm->listen_addresses().empty()) io.run_one();
  }
  ~Node() {
    dht->shutdown();
    swarm->shutdown();
  }
  std::unique_ptr<Swarm> swarm;
  std::shared_ptr<kad::Kademlia> dht;
  std::shared_ptr<Identify> identify;
};

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(
      io, [](asio::awaitable<T> t, std::optional<T>* out) -> asio::awaitable<void> { out->emplace(co_await std::move(t)); }(
              std::move(task), &out),
      asio::detached);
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
    for (size_t i = 1; i < n; ++i) (void)run(io, nodes[i]->dht->bootstrap());

    std::mt19937 rng(7);
    std::uniform_int_distribution<size_t> pick(0, n - 1);
    std::vector<double> ms, hops;
    size_t found = 0;
    for (size_t l = 0; l < lookups; ++l) {
      size_t from = pick(rng), to = pick(rng);
      if (from == to) to = (to + 1) % n;
      const auto& target = nodes[to]->swarm->local_peer_id();
      auto r = run(io, nodes[from]->dht->find_node(target));
      if (r && !r->closest.empty() && r->closest.front().id == target) ++found;
      if (r) {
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
    auto p99 = [](std::vector<double> v) {
      if (v.empty()) return 0.0;
      std::sort(v.begin(), v.end());
      return v[std::min(v.size() - 1, v.size() * 99 / 100)];
    };
    double share = static_cast<double>(found) / static_cast<double>(lookups);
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
BENCHMARK(BM_FindNode)->ArgName("nodes")->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
