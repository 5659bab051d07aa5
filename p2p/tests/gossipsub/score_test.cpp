// Strict validation and the peer score: what invalid input costs its sender,
// and the P1 to P7 components at work.
#include <gtest/gtest.h>

#include <algorithm>

#include "gossipsub/fixture.hpp"

namespace p2p::gossipsub {
namespace {

using namespace testing;
using std::chrono::seconds;



// Every peer in this fixture sits behind one address, so the number of peers passed in is also the
// number of colocated peers. The P6 cases below rely on that.
struct ScoreFixture : RouterFixture {
  explicit ScoreFixture(size_t n, GossipsubConfig c = {})
      : RouterFixture(kReputationTopic, n, std::move(c), 11, false, "10.0.0.1") {}
};

// Each case starts from a correctly signed message and applies one change after signing. An
// invalid message must fail in three places at once: no event for the application, no copy to the
// neighbour, and a cost to the sender's score.
TEST(GossipsubValidation, InvalidMessagesAreDroppedAndCountedAgainstTheSender) {
  Keypair author = Keypair::generate();
  Keypair stranger = Keypair::generate();
  struct Case {
    const char* name;
    std::function<void(pb::Message&)> spoil;
    bool valid;
  };
  const Case cases[] = {
      {"well signed", [](pb::Message&) {}, true},
      {"signed, with the matching key attached",
       [&](pb::Message& m) {
         // The signature is the author's and the key matches it, so the attached key is redundant
         // but allowed.
         auto k = author.public_key().to_protobuf();
         m.set_key(std::string(k.begin(), k.end()));
       },
       true},
      {"unsigned", [](pb::Message& m) { m.clear_signature(); }, false},
      {"data changed after signing", [](pb::Message& m) { m.set_data("forged"); }, false},
      {"topic changed after signing", [](pb::Message& m) { m.set_topic(m.topic()); m.set_seqno(std::string(8, '\x01')); }, false},
      {"signature truncated", [](pb::Message& m) { m.set_signature(m.signature().substr(0, 10)); }, false},
      {"someone else's key attached",
       [&](pb::Message& m) {
         // The signature still verifies under the author's own key. The message is refused because
         // the attached key belongs to somebody else.
         auto k = stranger.public_key().to_protobuf();
         m.set_key(std::string(k.begin(), k.end()));
       },
       false},
      {"key field garbage", [](pb::Message& m) { m.set_key("\x08\x01\x12"); }, false},
      {"short seqno", [](pb::Message& m) { m.set_seqno("\x00\x01"); }, false},
      {"no seqno", [](pb::Message& m) { m.clear_seqno(); }, false},
      {"author not a peer id", [](pb::Message& m) { m.set_from("not a multihash"); }, false},
      {"no author", [](pb::Message& m) { m.clear_from(); }, false},
      {"no topic", [](pb::Message& m) { m.clear_topic(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh router for each case, so the counters and scores below start at zero and no penalty
    // carries over.
    ScoreFixture f(2);
    auto m = signed_message(author, kReputationTopic, "payload", 5);
    c.spoil(m);
    RawPeer& sender = f.peers[0];
    RawPeer& neighbour = f.peers[1];
    // Publishing succeeds even for a spoiled message, because the RPC around it is well formed.
    // The refusal shows only in the counters and the score.
    ASSERT_TRUE(sender.publish(*f.r, m));
    EXPECT_EQ(f.events(), c.valid ? 1u : 0u);
    EXPECT_EQ(messages_in(neighbour.drain(*f.r)).size(), c.valid ? 1u : 0u) << "forwarded";
    EXPECT_EQ(f.r->stats().invalid_messages, c.valid ? 0u : 1u);
    if (c.valid) {
      // With this configuration a valid first delivery earns nothing, so the score is exactly zero
      // and any negative value below comes from the penalty.
      EXPECT_EQ(f.r->score(sender.id), 0.0);
    } else {
      EXPECT_LT(f.r->score(sender.id), 0.0);
    }
  }
}

// The forgery arrives first and carries the same message id as the real message. If the router
// marked an id as seen before checking the signature, the real message would be dropped as a
// duplicate.
TEST(GossipsubValidation, ForgedCopyDoesNotCensorTheRealMessage) {
  ScoreFixture f(2);
  Keypair author = Keypair::generate();
  auto real = signed_message(author, kReputationTopic, "real", 9);
  auto forged = real;
  forged.set_data("forged");  // same id, bad signature
  ASSERT_TRUE(f.peers[0].publish(*f.r, forged));
  // It comes from the other peer, so the penalty for the forgery has no part in the outcome.
  ASSERT_TRUE(f.peers[1].publish(*f.r, real));
  EXPECT_EQ(f.events(), 1u);
}

TEST(GossipsubValidation, RepeatedInvalidMessagesGraylistTheSender) {
  ScoreFixture f(1);
  RawPeer& bad = f.peers[0];
  Keypair author = Keypair::generate();
  for (uint64_t i = 0; i < 3; ++i) {
    // Each message has its own seqno and so its own id; repeats of one id could be taken for
    // duplicates instead of fresh offences.
    auto m = signed_message(author, kReputationTopic, "x", i + 1);
    m.set_data("tampered");
    ASSERT_TRUE(bad.publish(*f.r, m));
  }
  // No heartbeat has run yet, so the three penalties stand together without decay.
  EXPECT_LT(f.r->score(bad.id), f.cfg.thresholds.graylist_threshold);
  // Now even a valid message from it is not looked at.
  ASSERT_TRUE(bad.publish(*f.r, signed_message(author, kReputationTopic, "ok", 100)));
  EXPECT_EQ(f.events(), 0u);
  // Only the fourth RPC counts here: the first three were read while the score was still above the
  // threshold. A graylisted RPC is dropped without an error to the caller.
  EXPECT_EQ(f.r->stats().graylisted_rpcs, 1u);
  // It is pruned from the mesh at the heartbeat.
  f.heartbeat();
  EXPECT_FALSE(contains(f.r->mesh_peers(kReputationTopic), bad.id));
  // The penalty decays; in time the peer is heard again.
  for (int i = 0; i < 40; ++i) f.heartbeat();
  // The score only has to climb back over the threshold, not to zero, for the peer to be heard.
  EXPECT_GT(f.r->score(bad.id), f.cfg.thresholds.graylist_threshold);
  ASSERT_TRUE(bad.publish(*f.r, signed_message(author, kReputationTopic, "ok", 101)));
  EXPECT_EQ(f.events(), 1u);
}

TEST(GossipsubValidation, MalformedAndOversizedFramesArePenalised) {
  struct Case {
    const char* name;
    base::Bytes frame;
  };
  const Case cases[] = {
      {"truncated field", base::Bytes{0x12, 0x05, 0x01}},
      {"bad wire type", base::Bytes{0x0f, 0x00}},
      {"oversized", base::Bytes(65537, 0x00)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScoreFixture f(1);
    // The raw bytes go straight to the router. Unlike a bad message in a sound RPC, a bad frame is
    // reported to the caller as an error, and it costs score as well.
    auto s = f.r->handle_rpc(f.peers[0].id, c.frame);
    EXPECT_FALSE(s.has_value());
    EXPECT_EQ(f.r->stats().malformed_frames, 1u);
    EXPECT_LT(f.r->score(f.peers[0].id), 0.0);
  }
}

// The stranger was never added to the router, so even a well-formed subscription from it is an
// error.
TEST(GossipsubScore, UnknownPeerRpcIsRefused) {
  ScoreFixture f(0);
  RawPeer stranger;
  EXPECT_FALSE(stranger.subscribe(*f.r, kReputationTopic).has_value());
}

// Takes the invalid message penalty out, so that each case below switches on just the components
// it measures.
TopicScoreParams neutral() {
  TopicScoreParams p;
  p.invalid_message_deliveries_weight = 0;
  return p;
}

// The order of steps fixes the numbers: an empty heartbeat starts the decay clock, the deliveries
// follow, and one heartbeat then moves time on and decays the counters once before the score is
// read.
TEST(GossipsubScore, TopicComponents) {
  struct Case {
    const char* name;
    std::function<void(TopicScoreParams&)> params;
    size_t deliveries;  // first deliveries by the peer
    Duration in_mesh;   // time before scoring
    double expect;
  };
  const Case cases[] = {
      {"P1 time in mesh, capped",
       [](TopicScoreParams& p) {
         // 20 s in quanta of 1 s is 20, cut to the cap of 10, times weight 1 gives 10.
         p.time_in_mesh_weight = 1;
         p.time_in_mesh_quantum = seconds(1);
         p.time_in_mesh_cap = 10;
       },
       0, seconds(20), 10},
      {"P1 below the cap",
       [](TopicScoreParams& p) {
         // 20 s in quanta of 2 s is 10, times 0.5 gives 5.
         p.time_in_mesh_weight = 0.5;
         p.time_in_mesh_quantum = seconds(2);
       },
       0, seconds(20), 5},
      {"P2 first deliveries, capped then decayed",
       [](TopicScoreParams& p) {
         // Ten deliveries are held at 6, and one decay by 0.5 leaves 3. Decaying before capping
         // would give 5 instead.
         p.first_message_deliveries_weight = 1;
         p.first_message_deliveries_cap = 6;
         p.first_message_deliveries_decay = 0.5;
       },
       10, seconds(10), 3},
      // The deficit makes the score negative, so the same heartbeat prunes
      // the peer; P3 stops counting and P3b keeps the deficit.
      {"P3 deficit after activation, kept by P3b at prune",
       [](TopicScoreParams& p) {
         // One delivery against a threshold of 4 is a deficit of 3, squared to 9 and weighted to
         // -9. Were P3 and P3b both counted after the prune, the result would be -18.
         p.mesh_message_deliveries_weight = -1;
         p.mesh_message_deliveries_threshold = 4;
         p.mesh_message_deliveries_decay = 1.0;
         p.mesh_message_deliveries_activation = seconds(5);
         p.mesh_failure_penalty_weight = -1;
         p.mesh_failure_penalty_decay = 1.0;
       },
       1, seconds(10), -9},
      {"P3 met",
       [](TopicScoreParams& p) {
         // Five deliveries meet the threshold of 4, and the surplus earns nothing.
         p.mesh_message_deliveries_weight = -1;
         p.mesh_message_deliveries_threshold = 4;
         p.mesh_message_deliveries_decay = 1.0;
         p.mesh_message_deliveries_activation = seconds(5);
       },
       5, seconds(10), 0},
      {"P3 not yet active",
       [](TopicScoreParams& p) {
         // There are no deliveries at all, a deficit of 4, but after 10 s the 60 s activation has
         // not passed, so it costs nothing yet.
         p.mesh_message_deliveries_weight = -1;
         p.mesh_message_deliveries_threshold = 4;
         p.mesh_message_deliveries_activation = seconds(60);
       },
       0, seconds(10), 0},
      {"topic weight scales",
       [](TopicScoreParams& p) {
         // Three deliveries at weight 2 make 6, halved by the topic weight to 3. A decay of 1.0
         // leaves the counter whole.
         p.topic_weight = 0.5;
         p.first_message_deliveries_weight = 2;
         p.first_message_deliveries_decay = 1.0;
       },
       3, seconds(10), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GossipsubConfig cfg;
    TopicScoreParams tp = neutral();
    c.params(tp);
    cfg.score.topics[kReputationTopic] = tp;
    ScoreFixture f(1, cfg);
    RawPeer& p = f.peers[0];
    // The peer must be in the mesh from the start, or P1 and P3 would have no mesh time to work
    // on.
    ASSERT_TRUE(contains(f.r->mesh_peers(kReputationTopic), p.id));
    Keypair author = Keypair::generate();
    f.heartbeat(Duration::zero());  // starts the decay clock
    for (size_t i = 0; i < c.deliveries; ++i) ASSERT_TRUE(p.publish(*f.r, signed_message(author, kReputationTopic, "m", i + 1)));
    f.heartbeat(c.in_mesh);
    EXPECT_DOUBLE_EQ(f.r->score(p.id), c.expect);
    // A score of zero keeps the peer in the mesh; only a negative one gets it pruned, in the same
    // heartbeat.
    EXPECT_EQ(contains(f.r->mesh_peers(kReputationTopic), p.id), c.expect >= 0);
  }
}

// These components belong to the peer and not to a topic. The score is read without a heartbeat,
// so a new application score counts at once.
TEST(GossipsubScore, GlobalComponents) {
  struct Case {
    const char* name;
    std::function<void(PeerScoreParams&)> params;
    size_t peers_on_ip;
    double app;
    double expect;
  };
  const Case cases[] = {
      {"P5 application score", [](PeerScoreParams& p) { p.app_specific_weight = 2; }, 1, 3, 6},
      {"P6 off by default", [](PeerScoreParams&) {}, 4, 0, 0},
      {"P6 colocation surplus squared",
       [](PeerScoreParams& p) {
         // Five peers on one address are 3 over the threshold of 2; squared and weighted that is
         // -9.
         p.ip_colocation_factor_weight = -1;
         p.ip_colocation_factor_threshold = 2;
       },
       5, 0, -9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GossipsubConfig cfg;
    c.params(cfg.score);
    ScoreFixture f(c.peers_on_ip, cfg);
    f.r->set_application_score(f.peers[0].id, c.app);
    EXPECT_DOUBLE_EQ(f.r->score(f.peers[0].id), c.expect);
  }
}

// A peer must not shed a penalty by reconnecting, nor keep credit while it is away.
TEST(GossipsubScore, BadScoreSurvivesReconnectGoodScoreDoesNot) {
  GossipsubConfig cfg;
  ScoreFixture f(2, cfg);
  RawPeer& bad = f.peers[0];
  RawPeer& good = f.peers[1];
  auto m = signed_message(Keypair::generate(), kReputationTopic, "x", 1);
  m.set_data("tampered");
  ASSERT_TRUE(bad.publish(*f.r, m));
  f.r->set_application_score(good.id, 5);
  double bad_score = f.r->score(bad.id);
  ASSERT_LT(bad_score, 0);
  // Both leave and return without the clock moving, so the bad score must come back exactly, with
  // no decay.
  for (auto* p : {&bad, &good}) {
    f.r->remove_peer(p->id);
    f.r->add_peer(p->id, PeerProtocol::meshsub_v11, false);
  }
  EXPECT_DOUBLE_EQ(f.r->score(bad.id), bad_score);
  EXPECT_DOUBLE_EQ(f.r->score(good.id), 0.0);
  // Past the retention time, it is forgotten too.
  f.r->remove_peer(bad.id);
  // One second more than the retention time, so the record kept for the absent peer has run out.
  f.heartbeat(cfg.score.retain_score + seconds(1));
  f.r->add_peer(bad.id, PeerProtocol::meshsub_v11, false);
  EXPECT_DOUBLE_EQ(f.r->score(bad.id), 0.0);
}

TEST(GossipsubScore, OpportunisticGraftBringsInBetterPeers) {
  GossipsubConfig cfg;
  // Opportunistic grafting is tried at every heartbeat, so a single one is enough below.
  cfg.opportunistic_graft_ticks = 1;
  ScoreFixture f(10, cfg);
  auto mesh = f.r->mesh_peers(kReputationTopic);
  ASSERT_EQ(mesh.size(), cfg.mesh_n_low) << "grafted on subscription up to D_lo";
  f.heartbeat();
  // The heartbeat may have changed the mesh, so it is read again before the peers are split into
  // members and outsiders.
  mesh = f.r->mesh_peers(kReputationTopic);
  std::vector<PeerId> outside;
  for (auto& p : f.peers) {
    if (!contains(mesh, p.id)) outside.push_back(p.id);
    p.drain(*f.r);
  }
  ASSERT_FALSE(outside.empty());
  // Mesh peers score 1 (below the threshold of 20), one outsider scores 30.
  for (const auto& p : mesh) f.r->set_application_score(p, 1);
  f.r->set_application_score(outside[0], 30);
  f.heartbeat();
  EXPECT_TRUE(contains(f.r->mesh_peers(kReputationTopic), outside[0]));
  // The other outsiders still score 0, less than the mesh peers' 1, so grafting them would not
  // improve the mesh.
  for (size_t i = 1; i < outside.size(); ++i) EXPECT_FALSE(contains(f.r->mesh_peers(kReputationTopic), outside[i]));
}

}  // namespace
}  // namespace p2p::gossipsub
