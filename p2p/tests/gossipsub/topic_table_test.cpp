#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gossipsub/harness.hpp"

namespace p2p::gossipsub {
namespace {

using namespace testing;

// The i-th of a peer's distinct topic names, `length` bytes long.
std::string name_of(size_t i, size_t length) {
  std::string n = "/t/" + std::to_string(i) + "/";
  n.resize(length, 'n');
  return n;
}

size_t subscribed_events(GossipsubRouter& r) {
  size_t n = 0;
  while (auto ev = r.next_event()) n += std::holds_alternative<SubscribedEvent>(*ev);
  return n;
}

// One peer subscribes to `count` names of `length` bytes, one RPC each; the
// router takes `taken` of them (by the default bounds: names of at most 256
// bytes, 1000 topics and 256 KiB a peer, each name charged its length and 64).
struct SubscriptionCase {
  const char* name;
  size_t length;
  size_t count;
  size_t taken;
};

TEST(GossipsubTopicTable, PeerSubscriptionsAreBoundedInLengthCountAndBytes) {
  const SubscriptionCase cases[] = {
      {"names of the longest length", 256, 10, 10},
      {"names a byte too long", 257, 10, 0},
      {"huge names", 65'000, 4, 0},
      {"short names up to the count", 10, 1200, 1000},
      {"long names up to the bytes", 200, 1200, 256 * 1024 / (200 + 64)},
      {"the longest names up to the bytes", 256, 1200, 256 * 1024 / (256 + 64)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    GossipsubRouter r(Keypair::generate(), GossipsubConfig{}, clock.fn());
    ASSERT_TRUE(*r.subscribe(kBroadcastTopic));
    RawPeer greedy, other;
    for (auto* p : {&greedy, &other}) r.add_peer(p->id, PeerProtocol::meshsub_v11, false);
    for (size_t i = 0; i < c.count; ++i) ASSERT_TRUE(greedy.subscribe(r, name_of(i, c.length)));
    EXPECT_EQ(subscribed_events(r), c.taken);
    EXPECT_EQ(r.stats().subscriptions_ignored, c.count - c.taken);
    for (size_t i = 0; i < c.count; ++i) {
      ASSERT_EQ(contains(r.topic_peers(name_of(i, c.length)), greedy.id), i < c.taken) << i;
    }

    // Another peer is held to its own bounds only, even on a name the first
    // could not have.
    ASSERT_TRUE(other.subscribe(r, name_of(c.count - 1, c.length < 256 ? c.length : 256)));
    EXPECT_EQ(subscribed_events(r), 1u);

    if (c.taken > 0) {
      // Leaving a topic gives its room back.
      ASSERT_TRUE(greedy.subscribe(r, name_of(0, c.length), false));
      ASSERT_TRUE(greedy.subscribe(r, name_of(c.count + 1, c.length)));
      EXPECT_TRUE(contains(r.topic_peers(name_of(c.count + 1, c.length)), greedy.id));
      EXPECT_FALSE(contains(r.topic_peers(name_of(0, c.length)), greedy.id));
      EXPECT_EQ(subscribed_events(r), 1u);
    }

    // Past its bounds or not, a peer joining one of our own topics is heard.
    ASSERT_TRUE(greedy.subscribe(r, kBroadcastTopic));
    EXPECT_EQ(subscribed_events(r), 1u);
    EXPECT_TRUE(contains(r.mesh_peers(kBroadcastTopic), greedy.id));

    // Once the peer has gone, no name is held for it; the other peer's stays.
    r.remove_peer(greedy.id);
    for (size_t i = 0; i <= c.count + 1; ++i) {
      auto holders = r.topic_peers(name_of(i, c.length));
      EXPECT_FALSE(contains(holders, greedy.id)) << i;
    }
    EXPECT_EQ(r.topic_peers(name_of(c.count - 1, c.length < 256 ? c.length : 256)),
              std::vector<PeerId>{other.id});
  }
}

// A name held by several peers is one entry of the table: it stays while any
// of them holds it, and the subscribers of our own topic are found through
// it whichever order they came and went in.
TEST(GossipsubTopicTable, SharedNameLivesWhileAnyPeerHoldsIt) {
  ManualClock clock;
  GossipsubRouter r(Keypair::generate(), GossipsubConfig{}, clock.fn());
  std::vector<RawPeer> peers(3);
  for (auto& p : peers) {
    r.add_peer(p.id, PeerProtocol::meshsub_v11, false);
    ASSERT_TRUE(p.subscribe(r, kNotaryTopic));
  }
  EXPECT_EQ(r.topic_peers(kNotaryTopic).size(), 3u);
  ASSERT_TRUE(peers[1].subscribe(r, kNotaryTopic, false));
  r.remove_peer(peers[0].id);
  EXPECT_EQ(r.topic_peers(kNotaryTopic), std::vector<PeerId>{peers[2].id});
  // Joining the topic later finds its one remaining subscriber for the mesh.
  ASSERT_TRUE(*r.subscribe(kNotaryTopic));
  EXPECT_EQ(r.mesh_peers(kNotaryTopic), std::vector<PeerId>{peers[2].id});
  EXPECT_TRUE(r.shares_topic(peers[2].id));
  EXPECT_FALSE(r.shares_topic(peers[1].id));
  r.remove_peer(peers[2].id);
  EXPECT_TRUE(r.topic_peers(kNotaryTopic).empty());
  // And the name can come back with a new subscriber.
  ASSERT_TRUE(peers[1].subscribe(r, kNotaryTopic));
  EXPECT_EQ(r.topic_peers(kNotaryTopic), std::vector<PeerId>{peers[1].id});
}

}  // namespace
}  // namespace p2p::gossipsub
