// One router on a hand-moved clock, subscribed to one topic, with raw peers
// that have all subscribed to it too (and whose first frames and events have
// been read away).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gossipsub/harness.hpp"

namespace p2p::gossipsub::testing {

struct RouterFixture {
  ManualClock clock;
  GossipsubConfig cfg;
  std::unique_ptr<GossipsubRouter> r;
  std::vector<RawPeer> peers;

  // `outbound`: the router dialled the peers; `ip`: every peer's address
  // (colocation score).
  RouterFixture(const std::string& topic, size_t n, GossipsubConfig c, uint64_t seed, bool outbound = false,
                const std::string& ip = {})
      : cfg(std::move(c)), peers(n) {
    cfg.rng_seed = seed;
    r = std::make_unique<GossipsubRouter>(Keypair::generate(), cfg, clock.fn());
    EXPECT_TRUE(*r->subscribe(topic));
    for (auto& p : peers) {
      r->add_peer(p.id, PeerProtocol::meshsub_v11, outbound, ip);
      EXPECT_TRUE(p.subscribe(*r, topic));
    }
    drain_all();
    events();
  }
  void drain_all() {
    for (auto& p : peers) p.drain(*r);
  }
  // Reads every pending event; returns how many were messages.
  size_t events() {
    size_t n = 0;
    while (auto ev = r->next_event()) n += std::holds_alternative<MessageEvent>(*ev);
    return n;
  }
  void heartbeat(Duration d = std::chrono::seconds(10)) {
    clock.advance(d);
    r->heartbeat();
  }
};

// A peer's IHAVE of `ids` on `topic`, and its IWANT of `ids`, as raw RPCs.
inline pb::RPC ihave_rpc(const std::string& topic, const std::vector<std::string>& ids) {
  pb::RPC rpc;
  auto* h = rpc.mutable_control()->add_ihave();
  h->set_topic_id(topic);
  for (const auto& id : ids) h->add_message_ids(id);
  return rpc;
}
inline pb::RPC iwant_rpc(const std::vector<std::string>& ids) {
  pb::RPC rpc;
  auto* w = rpc.mutable_control()->add_iwant();
  for (const auto& id : ids) w->add_message_ids(id);
  return rpc;
}

}  // namespace p2p::gossipsub::testing
