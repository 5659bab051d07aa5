// The inbound gate's throughput through the real gossip handler, against
// the bare Ed25519 verify of the same run, and the cost of refusing
// oversized, garbage and replayed input. Also reports the memory of a full
// peer table. The summary at the end prints each ratio against its goal.
//
//   build-bench/bench/gate_bench
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "base/log.hpp"
#include "core/node.hpp"
#include "core/peer_state.hpp"

namespace {

using protocol::Envelope;
using protocol::MsgType;
using Clock = std::chrono::steady_clock;

constexpr size_t kBatch = 256;
constexpr size_t kSenders = 32;
constexpr size_t kPerSender = 512;
constexpr size_t kRelays = 4096;
const std::string kTopic(network::kBroadcastTopic);

// The rate windows run on a clock the benchmark moves: one second per batch,
// so no forwarding peer ever fills its window and every message reaches the
// step being measured.
node::InboundRateLimiter::Clock::time_point g_rate_now = node::InboundRateLimiter::Clock::now();
node::InboundRateLimiter::Clock::time_point rate_now() { return g_rate_now; }
void next_window() { g_rate_now += std::chrono::seconds(1); }

const std::vector<p2p::PeerId>& relays() {
  static const std::vector<p2p::PeerId> r = [] {
    std::vector<p2p::PeerId> out;
    for (size_t i = 0; i < kRelays; ++i) out.push_back(p2p::PeerId::random());
    return out;
  }();
  return r;
}

p2p::gossipsub::GossipMessage message(size_t i, base::Bytes data) {
  const auto& from = relays()[i % kRelays];
  return p2p::gossipsub::GossipMessage{from, std::move(data), i, kTopic};
}

protocol::ed25519::SigningKey sender_key(size_t i) {
  return protocol::ed25519::SigningKey::from_seed({static_cast<uint8_t>(i), 9, 9});
}

base::Bytes beacon(const protocol::ed25519::SigningKey& key) {
  base::Bytes p(key.public_key().begin(), key.public_key().end());
  p.insert(p.end(), key.public_key().begin(), key.public_key().end());
  return *Envelope::build(MsgType::BEACON, key.public_key(), {}, 0, 1, {}, p, key).to_cbor();
}

// Signed small envelopes (a 120-byte ADVERTISE payload) from kSenders agents,
// interleaved, each agent's nonces rising from 2. Envelopes carry their build
// time and pass the 30 s clock check only while fresh, so the pool is rebuilt
// when it has aged.
struct Pool {
  std::vector<p2p::gossipsub::GossipMessage> beacons;
  std::vector<p2p::gossipsub::GossipMessage> envelopes;
  Clock::time_point built;

  Pool() {
    std::vector<protocol::ed25519::SigningKey> keys;
    for (size_t s = 0; s < kSenders; ++s) {
      keys.push_back(sender_key(s));
      beacons.push_back(message(s, beacon(keys.back())));
    }
    envelopes.reserve(kSenders * kPerSender);
    for (size_t n = 0; n < kPerSender; ++n) {
      for (size_t s = 0; s < kSenders; ++s) {
        auto env = Envelope::build(MsgType::ADVERTISE, keys[s].public_key(), {}, 0, n + 2, {}, base::Bytes(120, 0x41),
                                   keys[s]);
        envelopes.push_back(message(envelopes.size(), *env.to_cbor()));
      }
    }
    built = Clock::now();
  }
  bool stale() const { return Clock::now() - built > std::chrono::seconds(20); }
};

// A node with a log directory that is never written (nothing reaches an
// epoch boundary here).
struct BenchNode {
  boost::asio::io_context io;
  std::unique_ptr<node::PellumNode> node;

  BenchNode() {
    config::Config s;
    s.log_dir = "/nonexistent-bench-log";
    node = std::make_unique<node::PellumNode>(io.get_executor(), s, identity::AgentIdentity::from_seed({1}),
                                              std::vector<p2p::Multiaddr>{});
    node->inbound().set_rate_clock(&rate_now);
  }
  void feed(const p2p::gossipsub::GossipMessage& m) { node->inbound().handle_pubsub_message(m.source, m); }
};

void BM_GossipGateValid(benchmark::State& state) {
  auto pool = std::make_unique<Pool>();
  std::unique_ptr<BenchNode> n;
  size_t next = pool->envelopes.size();
  size_t accepted = 0;
  size_t fed = 0;
  for (auto _ : state) {
    if (next + kBatch > pool->envelopes.size()) {
      // A fresh node for each pass over the pool: its nonces start again.
      state.PauseTiming();
      if (n) accepted += n->node->envelope_logger().leaf_count() - kSenders;
      if (pool->stale()) pool = std::make_unique<Pool>();
      n = std::make_unique<BenchNode>();
      for (const auto& b : pool->beacons) n->feed(b);
      next = 0;
      state.ResumeTiming();
    }
    next_window();
    for (size_t i = 0; i < kBatch; ++i) n->feed(pool->envelopes[next + i]);
    next += kBatch;
    fed += kBatch;
  }
  accepted += n->node->envelope_logger().leaf_count() - kSenders;
  state.SetItemsProcessed(static_cast<int64_t>(fed));
  if (accepted != fed) state.SkipWithError("not every envelope passed the gate");
}
BENCHMARK(BM_GossipGateValid)->Unit(benchmark::kMillisecond);

// What the gate cannot do with less: one Ed25519 verify per envelope, over
// the signed bytes of the same envelopes the gate run takes (32 senders'
// keys, distinct messages), decoded beforehand.
void BM_BareVerify(benchmark::State& state) {
  Pool pool;
  struct Signed {
    protocol::AgentId key;
    base::Bytes msg;
    protocol::ed25519::Signature sig;
  };
  std::vector<Signed> all;
  for (const auto& m : pool.envelopes) {
    auto env = *Envelope::from_cbor(m.data);
    all.push_back({env.sender, env.signing_bytes(), env.signature});
  }
  size_t next = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i) {
      const Signed& s = all[next++ % all.size()];
      benchmark::DoNotOptimize(protocol::ed25519::verify(s.key, s.msg, s.sig));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBatch));
}
BENCHMARK(BM_BareVerify)->Unit(benchmark::kMillisecond);

void refuse(benchmark::State& state, base::Bytes input, bool know_sender) {
  BenchNode n;
  Pool pool;
  if (know_sender) {
    for (const auto& b : pool.beacons) n.feed(b);
  }
  std::vector<p2p::gossipsub::GossipMessage> msgs;
  for (size_t i = 0; i < kBatch; ++i) msgs.push_back(message(i, input));
  size_t logged = n.node->envelope_logger().leaf_count();
  for (auto _ : state) {
    next_window();
    for (const auto& m : msgs) n.feed(m);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBatch));
  if (n.node->envelope_logger().leaf_count() != logged) state.SkipWithError("refused input was accepted");
}

void BM_RefuseOversized(benchmark::State& state) { refuse(state, base::Bytes(65537, 0x8c), false); }
BENCHMARK(BM_RefuseOversized)->Unit(benchmark::kMillisecond);

// Garbage of a few shapes: not CBOR, CBOR of the wrong shape, a truncated
// envelope. One shape per run, each measured.
void BM_RefuseGarbage(benchmark::State& state) {
  Pool pool;
  const base::Bytes& good = pool.envelopes[0].data;
  std::vector<base::Bytes> shapes = {
      base::Bytes{0x8c, 0x01, 0xff, 0x00, 0x13},                       // an array of 12 with a break inside
      base::Bytes{0xa1, 0x61, 0x61, 0x01},                             // a map {"a": 1}
      base::Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2)),  // cut in half
  };
  refuse(state, shapes[static_cast<size_t>(state.range(0))], false);
}
BENCHMARK(BM_RefuseGarbage)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// A valid envelope seen before (gossip redelivery after a reconnect, or a
// replaying peer): its signature is checked, then its nonce refuses it.
void BM_RefuseReplay(benchmark::State& state) {
  Pool pool;
  BenchNode n;
  for (const auto& b : pool.beacons) n.feed(b);
  n.feed(pool.envelopes[0]);
  base::Bytes input = pool.envelopes[0].data;
  std::vector<p2p::gossipsub::GossipMessage> msgs;
  for (size_t i = 0; i < kBatch; ++i) msgs.push_back(message(i, input));
  size_t logged = n.node->envelope_logger().leaf_count();
  for (auto _ : state) {
    next_window();
    for (const auto& m : msgs) n.feed(m);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBatch));
  if (n.node->envelope_logger().leaf_count() != logged) state.SkipWithError("a replay was accepted");
}
BENCHMARK(BM_RefuseReplay)->Unit(benchmark::kMillisecond);

// Heap taken by a peer table at its cap, each agent bound, keyed and with
// nonce marks in both classes.
size_t g_peer_table_bytes = 0;
void BM_PeerTableAtCap(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto before = mallinfo2().uordblks;
    state.ResumeTiming();
    auto* m = new node::PeerStateMap();
    for (uint32_t i = 0; i < node::PeerStateMap::kMaxPeers; ++i) {
      node::AgentId a{};
      std::memcpy(a.data(), &i, sizeof i);
      m->register_peer(a, p2p::PeerId::random());
      m->set_verifying_key(a, a);
      m->update_nonce(a, 10, 1);
      m->update_beacon_nonce(a, 9, 1);
    }
    state.PauseTiming();
    g_peer_table_bytes = mallinfo2().uordblks - before;
    state.counters["bytes"] = static_cast<double>(g_peer_table_bytes);
    delete m;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PeerTableAtCap)->Unit(benchmark::kMillisecond)->Iterations(3);

// Keeps each run's CPU time per item for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> per_item_ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end() && it->second.value > 0) per_item_ns[r.benchmark_name()] = 1e9 / it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // A node that logs warnings only, as a busy one would run: the level checks
  // are paid, the debug and info lines of the message path are not written.
  base::log::init("pellum_node=warn,libp2p=warn", false);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto get = [&](const std::string& name) -> double {
    auto it = reporter.per_item_ns.find(name);
    return it == reporter.per_item_ns.end() ? 0.0 : it->second;
  };
  double verify = get("BM_BareVerify");
  double gate = get("BM_GossipGateValid");
  std::printf("\nsummary (CPU time per envelope)\n");
  if (verify > 0 && gate > 0) {
    double ratio = verify / gate;
    std::printf("  valid envelope through the gate: %.2f us, bare verify %.2f us\n", gate / 1e3, verify / 1e3);
    std::printf("  ratio gate/verify throughput = %.2f (goal >= 0.8) %s\n", ratio, ratio >= 0.8 ? "ok" : "MISSED");
  }
  for (const auto& [name, ns] : reporter.per_item_ns) {
    if (name.rfind("BM_Refuse", 0) != 0 || verify <= 0) continue;
    double speedup = verify / ns;
    bool goal = name.rfind("BM_RefuseReplay", 0) != 0;  // replays have no goal of their own
    std::printf("  %-24s %.3f us, %.0fx faster than a verify%s\n", name.c_str(), ns / 1e3, speedup,
                goal ? (speedup >= 10 ? " (goal >= 10) ok" : " (goal >= 10) MISSED") : "");
  }
  if (g_peer_table_bytes > 0) {
    std::printf("  peer table at its cap of %zu agents: %.2f MiB (%zu bytes per agent)\n",
                node::PeerStateMap::kMaxPeers, static_cast<double>(g_peer_table_bytes) / (1024.0 * 1024.0),
                g_peer_table_bytes / node::PeerStateMap::kMaxPeers);
  }
  return 0;
}
