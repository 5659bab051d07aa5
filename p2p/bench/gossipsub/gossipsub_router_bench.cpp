// The router's hot paths with 1 KiB messages: receiving a signed message from
// a mesh peer (decode, duplicate check, signature check, cache, forward to
// the rest of the mesh), a duplicate copy of it, and publishing our own
// (sign and flood to every topic peer). Counters give messages per second.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "gossipsub/rpc.hpp"
#include "gossipsub/signing.hpp"
#include "p2p/gossipsub.hpp"

namespace {

using namespace p2p;
using namespace p2p::gossipsub;

const std::string kTopic = "/pellum/v1/broadcast";

// One router with n subscribed peers, driven by direct calls without sockets. The router's clock
// callback holds `this`, so a Bench must stay where it was constructed.
struct Bench {
  // Nothing here advances this clock, so the router sees the same time throughout a run.
  TimePoint now = TimePoint{} + std::chrono::hours(1);
  std::unique_ptr<GossipsubRouter> router;
  std::vector<PeerId> peers;
  Keypair author = Keypair::generate();
  uint64_t seq = 0;

  explicit Bench(size_t n) {
    GossipsubConfig cfg;
    cfg.rng_seed = 3;
    router = std::make_unique<GossipsubRouter>(Keypair::generate(), cfg, [this] { return now; });
    (void)router->subscribe(kTopic);
    for (size_t i = 0; i < n; ++i) {
      peers.push_back(PeerId::random());
      router->add_peer(peers.back(), PeerProtocol::meshsub_v11, i % 2 == 0);
      // Each peer announces its subscription through handle_rpc, as it would over the wire.
      // Without it the router would know of no peer to send the topic's messages to.
      pb::RPC sub;
      auto* s = sub.add_subscriptions();
      s->set_subscribe(true);
      s->set_topic_id(kTopic);
      std::string f = sub.SerializeAsString();
      (void)router->handle_rpc(peers.back(), base::as_bytes(f));
    }
    // Clears what the setup queued, so that the first timed iteration does not pay for it.
    drain();
  }
  // Each call takes the next sequence number, so no two frames of a Bench are duplicates of each
  // other.
  std::string frame() {
    pb::Message m;
    auto id = PeerId::from_public_key(author.public_key());
    m.set_from(std::string(id.to_bytes().begin(), id.to_bytes().end()));
    m.set_data(std::string(1024, 'x'));
    std::string s(8, '\0');
    uint64_t v = ++seq;
    // Writes the number big-endian: 258 ends in the bytes 1 and 2.
    for (int i = 7; i >= 0; --i, v >>= 8) s[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
    m.set_seqno(s);
    m.set_topic(kTopic);
    // Signing comes after all the fields are set, because the signature covers them.
    sign_message(author, m);
    pb::RPC rpc;
    *rpc.add_publish() = m;
    return rpc.SerializeAsString();
  }
  // Empties the frame queue of each peer and the event queue. The loops that produce output call
  // it every iteration, as the queues would otherwise keep growing.
  void drain() {
    for (const auto& p : peers)
      while (router->next_frame(p)) {
      }
    while (router->next_event()) {
    }
  }
};

void BM_ReceiveAndForward(benchmark::State& state) {
  Bench b(static_cast<size_t>(state.range(0)));
  std::vector<std::string> frames;
  for (int i = 0; i < 4096; ++i) frames.push_back(b.frame());
  size_t i = 0;
  for (auto _ : state) {
    // Signing a frame is costly, so frames are made in batches of 4096 and refilled with the timer
    // paused. Replaying old ones would measure the duplicate path instead.
    if (i == frames.size()) {
      state.PauseTiming();
      frames.clear();
      for (int k = 0; k < 4096; ++k) frames.push_back(b.frame());
      i = 0;
      state.ResumeTiming();
    }
    (void)b.router->handle_rpc(b.peers[0], base::as_bytes(frames[i++]));
    b.drain();
  }
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReceiveAndForward)->Arg(6)->Arg(12);

void BM_DuplicateDropped(benchmark::State& state) {
  Bench b(6);
  std::string f = b.frame();
  (void)b.router->handle_rpc(b.peers[0], base::as_bytes(f));
  b.drain();
  // The first copy, from peer 0, was handled before timing began, so every copy from peer 1 is
  // already known.
  for (auto _ : state) {
    (void)b.router->handle_rpc(b.peers[1], base::as_bytes(f));
  }
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DuplicateDropped);

void BM_PublishFlood(benchmark::State& state) {
  Bench b(static_cast<size_t>(state.range(0)));
  std::string data(1024, 'y');
  for (auto _ : state) {
    auto id = b.router->publish(kTopic, base::as_bytes(data));
    benchmark::DoNotOptimize(id);
    // Taking the frames out is part of the timed work here.
    b.drain();
  }
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PublishFlood)->Arg(6)->Arg(20);

}  // namespace

BENCHMARK_MAIN();
