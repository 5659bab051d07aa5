// Explicit peering agreements: direct peers live outside the mesh but get
// every message, are never graylisted, and cannot graft.
#include <gtest/gtest.h>

#include <algorithm>

#include "gossipsub/fixture.hpp"

namespace p2p::gossipsub {
namespace {

using namespace testing;
using std::chrono::seconds;



// A router with one direct peer and `n` ordinary peers, all on kNotaryTopic; the
// direct peer subscribes first, while the mesh is still empty.
struct DirectFixture {
  ManualClock clock;
  RawPeer direct;
  std::vector<RawPeer> peers;
  std::unique_ptr<GossipsubRouter> r;
  Keypair author = Keypair::generate();

  explicit DirectFixture(size_t n, GossipsubConfig cfg = {}) : peers(n) {
    cfg.rng_seed = 5;
    cfg.direct_peers = {direct.id};
    r = std::make_unique<GossipsubRouter>(Keypair::generate(), cfg, clock.fn());
    EXPECT_TRUE(*r->subscribe(kNotaryTopic));
    r->add_peer(direct.id, PeerProtocol::meshsub_v11, true);
    EXPECT_TRUE(direct.subscribe(*r, kNotaryTopic));
    for (auto& p : peers) {
      r->add_peer(p.id, PeerProtocol::meshsub_v11, false);
      EXPECT_TRUE(p.subscribe(*r, kNotaryTopic));
    }
    drain();
  }
  void drain() {
    direct.drain(*r);
    for (auto& p : peers) p.drain(*r);
    while (r->next_event()) {
    }
  }
  void heartbeat() {
    clock.advance(seconds(10));
    r->heartbeat();
  }
};

TEST(GossipsubDirectPeers, StayOutOfMeshAndFanoutAndGossip) {
  DirectFixture f(2);
  EXPECT_TRUE(f.r->is_direct(f.direct.id));
  for (int i = 0; i < 3; ++i) f.heartbeat();
  EXPECT_FALSE(contains(f.r->mesh_peers(kNotaryTopic), f.direct.id));
  EXPECT_EQ(f.r->mesh_peers(kNotaryTopic).size(), 2u);
  auto sent = f.direct.drain(*f.r);
  EXPECT_TRUE(grafts_in(sent).empty());
  EXPECT_TRUE(ihave_ids_in(sent).empty());

  // Publishing on a topic we are not in: not a fanout member either.
  ASSERT_TRUE(f.direct.subscribe(*f.r, "/other"));
  ASSERT_TRUE(f.r->publish("/other", base::as_bytes("x")).has_value());
  EXPECT_TRUE(f.r->fanout_peers("/other").empty());
}

TEST(GossipsubDirectPeers, GraftIsAnsweredWithPruneWithoutPenalty) {
  DirectFixture f(1);
  ASSERT_TRUE(f.direct.graft(*f.r, kNotaryTopic));
  auto prunes = prunes_in(f.direct.drain(*f.r));
  ASSERT_EQ(prunes.size(), 1u);
  EXPECT_EQ(prunes[0].topic_id(), kNotaryTopic);
  EXPECT_EQ(prunes[0].peers_size(), 0);
  EXPECT_FALSE(contains(f.r->mesh_peers(kNotaryTopic), f.direct.id));
  EXPECT_EQ(f.r->score(f.direct.id), 0.0);
}

TEST(GossipsubDirectPeers, GetEveryMessageWhateverTheRoute) {
  struct Case {
    const char* name;
    bool flood_publish;
    bool own;  // we publish, rather than relay a mesh peer's message
  };
  const Case cases[] = {{"relayed", true, false}, {"flood publish", true, true}, {"mesh publish", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GossipsubConfig cfg;
    cfg.flood_publish = c.flood_publish;
    DirectFixture f(2, cfg);
    if (c.own) {
      ASSERT_TRUE(f.r->publish(kNotaryTopic, base::as_bytes("hello")).has_value());
    } else {
      ASSERT_TRUE(f.peers[0].publish(*f.r, signed_message(f.author, kNotaryTopic, "hello", 1)));
    }
    auto msgs = messages_in(f.direct.drain(*f.r));
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].data(), "hello");
  }
}

TEST(GossipsubDirectPeers, AreHeardEvenWhenTheirScoreIsGraylisted) {
  DirectFixture f(1);
  RawPeer& other = f.peers[0];
  // Ten undecodable frames each put a peer far below the graylist threshold.
  for (RawPeer* p : {&f.direct, &other}) {
    for (int i = 0; i < 10; ++i) (void)f.r->handle_rpc(p->id, base::Bytes{0xff, 0xff});
    ASSERT_LT(f.r->score(p->id), f.r->config().thresholds.graylist_threshold);
  }
  ASSERT_TRUE(f.direct.publish(*f.r, signed_message(f.author, kNotaryTopic, "from direct", 1)));
  ASSERT_TRUE(other.publish(*f.r, signed_message(f.author, kNotaryTopic, "from other", 2)));
  std::vector<std::string> got;
  while (auto ev = f.r->next_event()) {
    if (auto* m = std::get_if<MessageEvent>(&*ev)) got.emplace_back(m->message.data.begin(), m->message.data.end());
  }
  EXPECT_EQ(got, std::vector<std::string>{"from direct"});
}

}  // namespace
}  // namespace p2p::gossipsub
