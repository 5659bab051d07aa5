// The inbound gate's throughput through the real gossip handler, against
// the bare Ed25519 verify of the same run, and the cost of refusing
// oversized and garbage input. Also prints the memory of a full peer table.
//
//   build/bench/gate_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <boost/asio/io_context.hpp>

#include <cstdio>

#include "core/node.hpp"
#include "core/peer_state.hpp"

namespace {

using protocol::Envelope;
using protocol::MsgType;

struct Sender {
  protocol::ed25519::SigningKey key = protocol::ed25519::SigningKey::from_seed({9, 9});
  std::vector<p2p::PeerId> relays;
  Sender() {
    for (int i = 0; i < 4096; ++i) relays.push_back(p2p::PeerId::random());
  }
  base::Bytes beacon() const {
    base::Bytes p(key.public_key().begin(), key.public_key().end());
    p.insert(p.end(), key.public_key().begin(), key.public_key().end());
    return *Envelope::build(MsgType::BEACON, key.public_key(), {}, 0, 1, {}, p, key).to_cbor();
  }
  std::vector<base::Bytes> advertise(uint64_t first, size_t n) const {
    std::vector<base::Bytes> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      out.push_back(*Envelope::build(MsgType::ADVERTISE, key.public_key(), {}, 0, first + i, {},
                                     base::Bytes(120, 0x41), key)
                         .to_cbor());
    }
    return out;
  }
};

const Sender& sender() {
  static Sender s;
  return s;
}

void BM_GossipGateValid(benchmark::State& state) {
  boost::asio::io_context io;
  node::NodeSettings s;
  s.log_dir = "/nonexistent-bench-log";
  node::PellumNode n(io.get_executor(), s, node::NodeIdentity::from_seed({1}), {});
  const auto& snd = sender();
  auto beacon = snd.beacon();
  n.handle_pubsub_message(snd.relays[0], {snd.relays[0], beacon, 1, "/pellum/v1/broadcast"});
  uint64_t nonce = 2;
  size_t relay = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = snd.advertise(nonce, 256);
    nonce += 256;
    state.ResumeTiming();
    for (auto& b : batch) {
      const auto& from = snd.relays[relay++ % snd.relays.size()];
      n.handle_pubsub_message(from, {from, std::move(b), nonce, "/pellum/v1/broadcast"});
    }
  }
  state.SetItemsProcessed(state.iterations() * 256);
  if (n.envelope_logger().leaves().size() != static_cast<size_t>(state.iterations()) * 256 + 1) {
    state.SkipWithError("not every envelope passed the gate");
  }
}
BENCHMARK(BM_GossipGateValid)->Unit(benchmark::kMillisecond);

void BM_BareVerify(benchmark::State& state) {
  const auto& snd = sender();
  auto env = *Envelope::from_cbor(snd.advertise(1, 1)[0]);
  auto msg = env.signing_bytes();
  for (auto _ : state) {
    for (int i = 0; i < 256; ++i) {
      benchmark::DoNotOptimize(protocol::ed25519::verify(env.sender, msg, env.signature));
    }
  }
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_BareVerify)->Unit(benchmark::kMillisecond);

void refuse(benchmark::State& state, base::Bytes input) {
  boost::asio::io_context io;
  node::NodeSettings s;
  node::PellumNode n(io.get_executor(), s, node::NodeIdentity::from_seed({1}), {});
  const auto& snd = sender();
  size_t relay = 0;
  for (auto _ : state) {
    for (int i = 0; i < 256; ++i) {
      const auto& from = snd.relays[relay++ % snd.relays.size()];
      n.handle_pubsub_message(from, {from, input, 1, "/pellum/v1/broadcast"});
    }
  }
  state.SetItemsProcessed(state.iterations() * 256);
}

void BM_RefuseOversized(benchmark::State& state) { refuse(state, base::Bytes(65537, 0x8c)); }
BENCHMARK(BM_RefuseOversized)->Unit(benchmark::kMillisecond);

void BM_RefuseGarbage(benchmark::State& state) { refuse(state, base::Bytes{0x8c, 0x01, 0xff, 0x00, 0x13}); }
BENCHMARK(BM_RefuseGarbage)->Unit(benchmark::kMillisecond);

// Heap taken by a peer table at its cap, each agent bound and with nonce marks.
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
      m->update_nonce(a, 10);
      m->update_beacon_nonce(a, 9);
    }
    state.PauseTiming();
    state.counters["bytes"] = static_cast<double>(mallinfo2().uordblks - before);
    delete m;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PeerTableAtCap)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
