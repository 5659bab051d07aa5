// Floodsub peers: every message of their topics, no mesh, no control.
#include <gtest/gtest.h>

#include <algorithm>

#include "gossipsub/fixture.hpp"

namespace p2p::gossipsub {
namespace {

using namespace testing;
using std::chrono::seconds;



// Puts one floodsub peer beside two meshsub peers on a router and checks what that peer is sent
// and what it can bring about. FloodFixture adds and subscribes the floodsub peer first and leaves
// its opening frames queued, so each test has to drain them before it acts: one test reads the
// subscription announcement from them, the other throws them away. A later drain then holds just
// what the test's own actions caused, and controls_in counts the RPCs in it that carry a control
// part.
size_t controls_in(const std::vector<pb::RPC>& rpcs) {
  size_t n = 0;
  for (const auto& r : rpcs) n += r.has_control();
  return n;
}

// A router with two meshsub peers and one floodsub peer, all on kBroadcastTopic; the
// floodsub peer subscribes first, while the mesh is still empty.
struct FloodFixture {
  ManualClock clock;
  RawPeer flood;
  std::vector<RawPeer> peers{2};
  std::unique_ptr<GossipsubRouter> r;

  explicit FloodFixture(GossipsubConfig cfg = {}) {
    cfg.rng_seed = 9;
    r = std::make_unique<GossipsubRouter>(Keypair::generate(), cfg, clock.fn());
    EXPECT_TRUE(*r->subscribe(kBroadcastTopic));
    r->add_peer(flood.id, PeerProtocol::floodsub, false);
    EXPECT_TRUE(flood.subscribe(*r, kBroadcastTopic));
    for (auto& p : peers) {
      r->add_peer(p.id, PeerProtocol::meshsub_v11, false);
      EXPECT_TRUE(p.subscribe(*r, kBroadcastTopic));
    }
    for (auto& p : peers) p.drain(*r);
  }
};

TEST(GossipsubFloodsub, PeersGetSubscriptionsAndMessagesButNoMeshOrControl) {
  struct Case {
    const char* name;
    bool flood_publish;
    bool own;
  };
  // The three ways a message can leave the router: passed on from a mesh peer, or published by the
  // router itself with flood publishing on or off.
  const Case cases[] = {{"relayed", true, false}, {"flood publish", true, true}, {"mesh publish", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GossipsubConfig cfg;
    cfg.flood_publish = c.flood_publish;
    FloodFixture f(cfg);
    auto first = f.flood.drain(*f.r);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0].subscriptions_size(), 1) << "our subscriptions are announced";
    EXPECT_EQ(controls_in(first), 0u);

    if (c.own) {
      ASSERT_TRUE(f.r->publish(kBroadcastTopic, base::as_bytes("to all")).has_value());
    } else {
      ASSERT_TRUE(f.peers[0].publish(*f.r, signed_message(Keypair::generate(), kBroadcastTopic, "to all", 1)));
    }
    // The drain after the three heartbeats covers their whole span, so a count of one also shows
    // that no heartbeat sent the message again.
    for (int i = 0; i < 3; ++i) {
      f.clock.advance(seconds(10));
      f.r->heartbeat();
    }
    auto sent = f.flood.drain(*f.r);
    EXPECT_EQ(messages_in(sent).size(), 1u);
    EXPECT_EQ(controls_in(sent), 0u) << "no GRAFT, PRUNE or IHAVE to a floodsub peer";
    EXPECT_FALSE(contains(f.r->mesh_peers(kBroadcastTopic), f.flood.id));
    EXPECT_EQ(f.r->mesh_peers(kBroadcastTopic).size(), 2u);
  }
}

TEST(GossipsubFloodsub, ControlFromAFloodsubPeerIsNotHeeded) {
  FloodFixture f;
  f.flood.drain(*f.r);
  pb::RPC rpc;
  rpc.mutable_control()->add_graft()->set_topic_id(kBroadcastTopic);
  auto* ih = rpc.mutable_control()->add_ihave();
  ih->set_topic_id(kBroadcastTopic);
  ih->add_message_ids("unknown");
  ASSERT_TRUE(f.flood.send(*f.r, rpc));
  // An empty drain means no PRUNE in answer to the GRAFT and no IWANT for the unknown id.
  EXPECT_TRUE(f.flood.drain(*f.r).empty());
  EXPECT_FALSE(contains(f.r->mesh_peers(kBroadcastTopic), f.flood.id));
  EXPECT_EQ(f.r->score(f.flood.id), 0.0);
}

}  // namespace
}  // namespace p2p::gossipsub
