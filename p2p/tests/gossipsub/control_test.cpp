// IHAVE/IWANT gossip, GRAFT/PRUNE with backoff and peer exchange, mesh
// maintenance at the heartbeat.
#include <gtest/gtest.h>

#include <algorithm>

#include "gossipsub/fixture.hpp"

namespace p2p::gossipsub {
namespace {

using namespace testing;
using std::chrono::seconds;



struct ControlFixture : RouterFixture {
  explicit ControlFixture(size_t n, GossipsubConfig c = {}, bool outbound = false)
      : RouterFixture(kNotaryTopic, n, std::move(c), 7, outbound) {}
};

pb::RPC prune(const std::string& topic, std::optional<uint64_t> backoff, const std::vector<PeerId>& px = {}) {
  pb::RPC rpc;
  auto* p = rpc.mutable_control()->add_prune();
  p->set_topic_id(topic);
  if (backoff) p->set_backoff(*backoff);
  for (const auto& id : px) p->add_peers()->set_peer_id(std::string(id.to_bytes().begin(), id.to_bytes().end()));
  return rpc;
}

TEST(GossipsubGossip, IhaveIsAnsweredWithIwantAndRecoversTheMessage) {
  ControlFixture f(1);
  RawPeer& p = f.peers[0];
  Keypair author = Keypair::generate();
  auto m = signed_message(author, kNotaryTopic, "missed", 42);
  std::string id = message_id(m);
  ASSERT_TRUE(p.send(*f.r, ihave_rpc(kNotaryTopic, {id})));
  EXPECT_EQ(iwant_ids_in(p.drain(*f.r)), std::vector<std::string>{id});
  ASSERT_TRUE(p.publish(*f.r, m));
  auto ev = f.r->next_event();
  ASSERT_TRUE(ev && std::holds_alternative<MessageEvent>(*ev));
  // A known message is not asked for again; a promise kept costs nothing.
  ASSERT_TRUE(p.send(*f.r, ihave_rpc(kNotaryTopic, {id})));
  EXPECT_TRUE(iwant_ids_in(p.drain(*f.r)).empty());
  f.heartbeat();
  EXPECT_EQ(f.r->score(p.id), 0.0);
  // What the operator's counters say of it: one id asked, one message new,
  // no promise broken.
  EXPECT_EQ(f.r->stats().iwant_ids_asked, 1u);
  EXPECT_EQ(f.r->stats().messages_received, 1u);
  EXPECT_EQ(f.r->stats().broken_promises, 0u);
}

TEST(GossipsubGossip, IhaveIgnoredCases) {
  struct Case {
    const char* name;
    std::string topic;
    double app_score;  // below the gossip threshold: gossip ignored
  };
  for (const Case& c : {Case{"foreign topic", "/not/ours", 0.0}, Case{"low score", kNotaryTopic, -20.0}}) {
    SCOPED_TRACE(c.name);
    ControlFixture f(1);
    f.r->set_application_score(f.peers[0].id, c.app_score);
    ASSERT_TRUE(f.peers[0].send(*f.r, ihave_rpc(c.topic, {"some-id"})));
    EXPECT_TRUE(iwant_ids_in(f.peers[0].drain(*f.r)).empty());
  }
}

TEST(GossipsubGossip, IhaveFloodIsCapped) {
  GossipsubConfig cfg;
  cfg.max_ihave_length = 100;
  cfg.max_ihave_messages = 3;
  ControlFixture f(1, cfg);
  RawPeer& p = f.peers[0];
  size_t asked = 0;
  for (int round = 0; round < 10; ++round) {
    std::vector<std::string> ids;
    for (int i = 0; i < 60; ++i) ids.push_back("r" + std::to_string(round) + "-" + std::to_string(i));
    ASSERT_TRUE(p.send(*f.r, ihave_rpc(kNotaryTopic, ids)));
    asked += iwant_ids_in(p.drain(*f.r)).size();
  }
  EXPECT_EQ(asked, 100u);
  // The limits are per heartbeat (and the unkept promises not yet due).
  f.heartbeat(seconds(1));
  ASSERT_TRUE(p.send(*f.r, ihave_rpc(kNotaryTopic, {"fresh"})));
  EXPECT_EQ(iwant_ids_in(p.drain(*f.r)).size(), 1u);
}

TEST(GossipsubGossip, BrokenIwantPromiseIsPenalised) {
  ControlFixture f(2);
  RawPeer& liar = f.peers[0];
  ASSERT_TRUE(liar.send(*f.r, ihave_rpc(kNotaryTopic, {"never-delivered"})));
  ASSERT_EQ(iwant_ids_in(liar.drain(*f.r)).size(), 1u);
  f.heartbeat(seconds(1));
  EXPECT_EQ(f.r->score(liar.id), 0.0) << "penalised before the follow-up time";
  f.heartbeat(f.cfg.iwant_followup_time);
  EXPECT_LT(f.r->score(liar.id), 0.0);
  EXPECT_EQ(f.r->score(f.peers[1].id), 0.0);
  EXPECT_EQ(f.r->stats().broken_promises, 1u);
}

TEST(GossipsubGossip, HeartbeatAdvertisesToNonMeshPeersAndServesIwant) {
  GossipsubConfig cfg;
  cfg.mesh_n = 2;
  cfg.mesh_n_low = 1;
  cfg.mesh_n_high = 3;
  cfg.mesh_outbound_min = 0;
  cfg.mesh_n_for_gossip = 10;
  ControlFixture f(8, cfg);
  ASSERT_TRUE(f.r->publish(kNotaryTopic, base::as_bytes("for gossip")));
  f.drain_all();
  // None of these peers has shown its form of message ids yet: they hear
  // of the message once it is a heartbeat old, in ours.
  f.heartbeat();
  for (auto& p : f.peers) EXPECT_TRUE(ihave_ids_in(p.drain(*f.r)).empty());
  f.heartbeat();
  auto mesh = f.r->mesh_peers(kNotaryTopic);
  RawPeer* outsider = nullptr;
  for (auto& p : f.peers) {
    auto rpcs = p.drain(*f.r);
    bool in_mesh = contains(mesh, p.id);
    EXPECT_EQ(ihave_ids_in(rpcs).size(), in_mesh ? 0u : 1u);
    if (!in_mesh) outsider = &p;
  }
  ASSERT_NE(outsider, nullptr);
  auto ids = f.r->mesh_peers(kNotaryTopic);
  ASSERT_TRUE(outsider->send(*f.r, ihave_rpc(kNotaryTopic, {})));  // harmless
  // The outsider asks; the message is retransmitted a bounded number of times.
  std::string id;
  {
    f.heartbeat();
    auto rpcs = outsider->drain(*f.r);
    auto adv = ihave_ids_in(rpcs);
    ASSERT_EQ(adv.size(), 1u);
    id = adv[0];
  }
  for (size_t i = 0; i < f.cfg.gossip_retransmission + 2; ++i) {
    ASSERT_TRUE(outsider->send(*f.r, iwant_rpc({id, id})));
    auto got = messages_in(outsider->drain(*f.r));
    EXPECT_EQ(got.size(), i < f.cfg.gossip_retransmission ? 1u : 0u) << i;
  }
  EXPECT_EQ(f.r->stats().iwant_messages_served, f.cfg.gossip_retransmission);
  // After history_length heartbeats the message has left the cache.
  for (size_t i = 0; i < f.cfg.history_length; ++i) f.heartbeat();
  RawPeer& other = f.peers[0].id == outsider->id ? f.peers[1] : f.peers[0];
  ASSERT_TRUE(other.send(*f.r, iwant_rpc({id})));
  EXPECT_TRUE(messages_in(other.drain(*f.r)).empty());
}

TEST(GossipsubGraft, Decisions) {
  struct Case {
    const char* name;
    std::string topic;
    double app_score;
    bool pruned_before;  // we pruned the peer just now (backoff running)
    bool expect_in_mesh;
    bool expect_prune;
    bool expect_penalty;
  };
  const Case cases[] = {
      {"accepted", kNotaryTopic, 0, false, true, false, false},
      {"unknown topic ignored", "/unknown", 0, false, false, false, false},
      {"negative score refused", kNotaryTopic, -1, false, false, true, false},
      {"during backoff refused and penalised", kNotaryTopic, 0, true, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GossipsubConfig cfg;
    cfg.score.app_specific_weight = 1;
    ControlFixture f(1, cfg);
    RawPeer& p = f.peers[0];
    // Take the peer out of the mesh first, as if it had pruned us with the
    // shortest backoff, and let that run out.
    ASSERT_TRUE(p.send(*f.r, prune(kNotaryTopic, 0)));
    f.clock.advance(f.cfg.min_prune_backoff + seconds(1));
    if (c.pruned_before) {
      // We prune it: unsubscribing sends PRUNE with the unsubscribe backoff.
      ASSERT_TRUE(p.graft(*f.r, kNotaryTopic));
      ASSERT_TRUE(f.r->unsubscribe(kNotaryTopic));
      ASSERT_TRUE(*f.r->subscribe(kNotaryTopic));
      ASSERT_TRUE(f.r->in_backoff(kNotaryTopic, p.id));
    }
    p.drain(*f.r);
    f.r->set_application_score(p.id, c.app_score);
    double before = f.r->score(p.id);
    ASSERT_TRUE(p.graft(*f.r, c.topic));
    EXPECT_EQ(contains(f.r->mesh_peers(kNotaryTopic), p.id), c.expect_in_mesh);
    auto prunes = prunes_in(p.drain(*f.r));
    EXPECT_EQ(prunes.size(), c.expect_prune ? 1u : 0u);
    if (c.expect_prune) {
      EXPECT_EQ(prunes[0].backoff(), 60u);
      EXPECT_TRUE(f.r->in_backoff(kNotaryTopic, p.id));
    }
    EXPECT_EQ(f.r->score(p.id) < before, c.expect_penalty);
  }
}

TEST(GossipsubGraft, FloodRightAfterPruneCostsMore) {
  GossipsubConfig cfg;
  cfg.graft_flood_threshold = seconds(5);
  ControlFixture f(2, cfg);
  // Both peers are in the mesh; the router prunes both by unsubscribing.
  ASSERT_TRUE(f.r->unsubscribe(kNotaryTopic));
  ASSERT_TRUE(*f.r->subscribe(kNotaryTopic));
  f.drain_all();
  RawPeer& early = f.peers[0];
  RawPeer& late = f.peers[1];
  ASSERT_TRUE(early.graft(*f.r, kNotaryTopic));  // within the graft flood threshold
  f.clock.advance(seconds(9));
  ASSERT_TRUE(late.graft(*f.r, kNotaryTopic));  // still backed off: unsubscribe backoff is 10 s
  EXPECT_LT(f.r->score(early.id), f.r->score(late.id));
  EXPECT_LT(f.r->score(late.id), 0.0);
}

TEST(GossipsubPrune, BackoffHoldsRegraftUntilExpiry) {
  ControlFixture f(1);
  RawPeer& p = f.peers[0];
  ASSERT_TRUE(contains(f.r->mesh_peers(kNotaryTopic), p.id));
  ASSERT_TRUE(p.send(*f.r, prune(kNotaryTopic, 30)));
  EXPECT_FALSE(contains(f.r->mesh_peers(kNotaryTopic), p.id));
  EXPECT_TRUE(f.r->in_backoff(kNotaryTopic, p.id));
  // Heartbeats within backoff (plus one heartbeat of slack) do not regraft.
  for (int i = 0; i < 3; ++i) {
    f.heartbeat();
    EXPECT_FALSE(contains(f.r->mesh_peers(kNotaryTopic), p.id)) << i;
    EXPECT_TRUE(grafts_in(p.drain(*f.r)).empty());
  }
  f.heartbeat();
  f.heartbeat();
  EXPECT_TRUE(contains(f.r->mesh_peers(kNotaryTopic), p.id));
  EXPECT_EQ(grafts_in(p.drain(*f.r)).size(), 1u);
}

// gossipsub v1.1: the pruned side backs off from the pruning peer too. A
// PRUNE asking for less than the floor (0, say) must not let its sender GRAFT
// straight back unpenalised.
TEST(GossipsubPrune, APruneBacksOffAtLeastTheFloor) {
  struct Case {
    const char* name;
    std::optional<uint64_t> backoff;  // what the PRUNE asks for
    Duration held;                    // how long its sender stays backed off
  };
  const GossipsubConfig defaults;
  const Case cases[] = {
      {"no backoff field: the default", std::nullopt, defaults.prune_backoff},
      {"zero", 0, defaults.min_prune_backoff},
      {"below the floor", 3, defaults.min_prune_backoff},
      {"above the floor", 30, seconds(30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool after : {false, true}) {
      ControlFixture f(1);
      RawPeer& p = f.peers[0];
      ASSERT_TRUE(p.send(*f.r, prune(kNotaryTopic, c.backoff)));
      f.clock.advance(after ? c.held + seconds(1) : c.held - seconds(1));
      p.drain(*f.r);
      ASSERT_TRUE(p.graft(*f.r, kNotaryTopic));
      EXPECT_EQ(contains(f.r->mesh_peers(kNotaryTopic), p.id), after) << "grafting " << (after ? "after" : "within");
      EXPECT_EQ(prunes_in(p.drain(*f.r)).size(), after ? 0u : 1u);
      EXPECT_EQ(f.r->score(p.id) < 0, !after) << "a GRAFT within the backoff is penalised";
    }
  }
}

TEST(GossipsubPrune, OversubscribedMeshPrunesToDWithPeerExchange) {
  // All peers dial us, so GRAFTs beyond D_hi are refused at once with PX.
  ControlFixture f(16);
  for (auto& p : f.peers) ASSERT_TRUE(p.graft(*f.r, kNotaryTopic));
  EXPECT_EQ(f.r->mesh_peers(kNotaryTopic).size(), f.cfg.mesh_n_high);
  size_t refused = 0;
  for (auto& p : f.peers) {
    for (const auto& pr : prunes_in(p.drain(*f.r))) {
      ++refused;
      EXPECT_EQ(pr.backoff(), 60u);
      EXPECT_GT(pr.peers_size(), 0);
      EXPECT_LE(static_cast<size_t>(pr.peers_size()), f.cfg.prune_peers);
      for (const auto& info : pr.peers()) EXPECT_NE(info.peer_id(), std::string(p.id.to_bytes().begin(), p.id.to_bytes().end()));
    }
  }
  EXPECT_EQ(refused, 16 - f.cfg.mesh_n_high);
  f.heartbeat();
  EXPECT_EQ(f.r->mesh_peers(kNotaryTopic).size(), f.cfg.mesh_n_high) << "D_hi itself is not oversubscribed";
}

TEST(GossipsubPrune, HeartbeatPruneKeepsOutboundQuota) {
  GossipsubConfig cfg;
  cfg.retain_scores = 0;
  ControlFixture f(0, cfg);
  std::vector<RawPeer> inbound(14), outbound(2);
  for (auto* group : {&inbound, &outbound}) {
    for (auto& p : *group) {
      f.r->add_peer(p.id, PeerProtocol::meshsub_v11, group == &outbound);
      ASSERT_TRUE(p.subscribe(*f.r, kNotaryTopic));
    }
  }
  // Outbound peers first (accepted even at D_hi), then inbound up to D_hi.
  for (auto& p : outbound) ASSERT_TRUE(p.graft(*f.r, kNotaryTopic));
  for (auto& p : inbound) ASSERT_TRUE(p.graft(*f.r, kNotaryTopic));
  ASSERT_GT(f.r->mesh_peers(kNotaryTopic).size(), f.cfg.mesh_n_high - 1);
  // Sends one more outbound graft past D_hi so the heartbeat must prune.
  RawPeer extra;
  f.r->add_peer(extra.id, PeerProtocol::meshsub_v11, true);
  ASSERT_TRUE(extra.subscribe(*f.r, kNotaryTopic));
  ASSERT_TRUE(extra.graft(*f.r, kNotaryTopic));
  ASSERT_EQ(f.r->mesh_peers(kNotaryTopic).size(), f.cfg.mesh_n_high + 1);
  for (int trial = 0; trial < 1; ++trial) f.heartbeat();
  auto mesh = f.r->mesh_peers(kNotaryTopic);
  EXPECT_EQ(mesh.size(), f.cfg.mesh_n);
  size_t out = 0;
  for (auto* p : {&outbound[0], &outbound[1], &extra}) out += contains(mesh, p->id);
  EXPECT_GE(out, f.cfg.mesh_outbound_min);
}

TEST(GossipsubPrune, PeerExchangeHeededOnlyFromTrustedPeers) {
  struct Case {
    double app_score;
    bool heeded;
  };
  for (Case c : {Case{0, false}, Case{20, true}}) {
    SCOPED_TRACE(c.app_score);
    ControlFixture f(1);
    RawPeer& p = f.peers[0];
    f.r->set_application_score(p.id, c.app_score);
    std::vector<PeerId> offered{PeerId::random(), PeerId::random()};
    ASSERT_TRUE(p.send(*f.r, prune(kNotaryTopic, 60, offered)));
    std::optional<PeerExchangeEvent> px;
    while (auto ev = f.r->next_event()) {
      if (auto* e = std::get_if<PeerExchangeEvent>(&*ev)) px = *e;
    }
    ASSERT_EQ(px.has_value(), c.heeded);
    if (px) {
      EXPECT_EQ(px->from, p.id);
      EXPECT_EQ(px->topic, kNotaryTopic);
      EXPECT_EQ(px->peers, offered);
    }
  }
}

TEST(GossipsubPrune, HugeBackoffDoesNotOverflow) {
  ControlFixture f(1);
  ASSERT_TRUE(f.peers[0].send(*f.r, prune(kNotaryTopic, UINT64_MAX)));
  EXPECT_TRUE(f.r->in_backoff(kNotaryTopic, f.peers[0].id));
  f.heartbeat();
  EXPECT_TRUE(f.r->in_backoff(kNotaryTopic, f.peers[0].id));
}

TEST(GossipsubPrune, ForeignTopicsKeepNoBackoff) {
  ControlFixture f(1);
  f.r->set_application_score(f.peers[0].id, 50);  // even PX from a trusted peer
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(f.peers[0].send(*f.r, prune("/made/up/" + std::to_string(i), 3600, {PeerId::random()})));
  }
  EXPECT_FALSE(f.r->in_backoff("/made/up/7", f.peers[0].id));
  EXPECT_FALSE(f.r->next_event().has_value());
  EXPECT_TRUE(contains(f.r->mesh_peers(kNotaryTopic), f.peers[0].id));
}

TEST(GossipsubMesh, RoutersRecoverMissedMessageThroughGossip) {
  // a - b - c in a line; c also links to a, but that link carries no
  // messages. With D = 1, c's mesh is b only and a gossips to c.
  GossipsubConfig cfg;
  cfg.mesh_n = 1;
  cfg.mesh_n_low = 1;
  cfg.mesh_n_high = 1;
  cfg.mesh_outbound_min = 0;
  cfg.flood_publish = false;
  Network net(3, cfg);
  net.connect(0, 1);
  net.connect(1, 2);
  net.connect(0, 2);
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(*net[i].subscribe(kNotaryTopic));
  net.pump();
  // The b - c mesh link loses every message; gossip must carry it.
  net.drop = [](size_t from, size_t to, const pb::RPC& rpc) {
    return ((from == 1 && to == 2) || (from == 2 && to == 1)) && rpc.publish_size() > 0 && !rpc.has_control();
  };
  for (int hb = 0; hb < 2; ++hb) {
    net.clock.advance(std::chrono::seconds(10));
    net.heartbeat_all();
  }
  ASSERT_TRUE(net[1].publish(kNotaryTopic, base::as_bytes("via gossip")));
  net.pump();
  size_t at2 = net.messages(2).size();
  for (int hb = 0; hb < 3 && at2 == 0; ++hb) {
    net.clock.advance(std::chrono::seconds(10));
    net.heartbeat_all();
    at2 += net.messages(2).size();
  }
  EXPECT_EQ(at2, 1u);
}

}  // namespace
}  // namespace p2p::gossipsub
