/*
 * Drives the gossipsub router through meshes, publishing, subscriptions, duplicates and send
 * queues. Some tests join several routers in a `Network`, whose `pump` carries frames between
 * them; others put one router against `RawPeer`s that hand it frames and drain what it queued for
 * them. Time comes from a manual clock, so timeouts need the clock advanced and then a heartbeat.
 * Draining a peer or reading events consumes them, so tests clear out what the setup left before
 * they count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "gossipsub/harness.hpp"

namespace p2p::gossipsub {
namespace {

using namespace testing;
using std::chrono::seconds;



// After settling, each node's mesh must keep to the configured bounds, and every mesh link must be
// known at both ends.
TEST(GossipsubMesh, FormsWithinBoundsAndSymmetric) {
  struct Case {
    size_t nodes;
    bool full;  // full mesh, else a ring with chords
  };
  for (Case c : {Case{4, true}, Case{20, true}, Case{30, false}}) {
    SCOPED_TRACE(c.nodes);
    Network net(c.nodes);
    for (size_t i = 0; i < c.nodes; ++i) {
      for (size_t j = i + 1; j < c.nodes; ++j) {
        // In the sparse case the links do not wrap round: node 0 is joined to 1, 7 and 13 only,
        // while node 15 has six neighbours (2, 8, 14, 16, 22, 28).
        if (c.full || j == i + 1 || j == i + 7 || j == i + 13) net.connect(i, j);
      }
    }
    for (size_t i = 0; i < c.nodes; ++i) ASSERT_TRUE(*net[i].subscribe(kBroadcastTopic));
    net.pump();
    // Backoffs from early PRUNEs (60 s) can hold a node below D_lo for a while.
    for (int hb = 0; hb < 10; ++hb) {
      // Ten rounds of 10 s make 100 s, which outlasts a 60 s backoff and leaves heartbeats to
      // graft again.
      net.clock.advance(seconds(10));
      net.heartbeat_all();
    }
    const auto& cfg = net[0].config();
    for (size_t i = 0; i < c.nodes; ++i) {
      auto mesh = net[i].mesh_peers(kBroadcastTopic);
      size_t degree = net[i].topic_peers(kBroadcastTopic).size();
      // A node with few neighbours cannot reach the lower bound, so its own number of topic peers
      // caps what is asked of it.
      EXPECT_GE(mesh.size(), std::min(cfg.mesh_n_low, degree)) << i;
      EXPECT_LE(mesh.size(), cfg.mesh_n_high) << i;
      for (const auto& p : mesh) {
        // The search for the node's index has no end check: it relies on every mesh peer being a
        // node of this network.
        size_t j = 0;
        while (net.id(j) != p) ++j;
        EXPECT_TRUE(contains(net[j].mesh_peers(kBroadcastTopic), net.id(i))) << i << " and " << j << " disagree";
      }
    }
  }
}

// Nodes 0 and 2 are not connected, so the message reaches 2 only through 1. That tells the peer
// that passed it on (1) apart from its author (0).
TEST(GossipsubMesh, LineRelaysWithSourceAndAuthor) {
  Network net(3);
  net.connect(0, 1);
  net.connect(1, 2);
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(*net[i].subscribe(kBroadcastTopic));
  net.pump();
  auto id = net[0].publish(kBroadcastTopic, base::as_bytes("hello"));
  ASSERT_TRUE(id.has_value()) << id.error().to_string();
  net.pump();
  auto at1 = net.messages(1);
  auto at2 = net.messages(2);
  ASSERT_EQ(at1.size(), 1u);
  ASSERT_EQ(at2.size(), 1u);
  EXPECT_EQ(at2[0].propagation_source, net.id(1));
  EXPECT_EQ(at2[0].message.source, net.id(0));
  EXPECT_EQ(at2[0].message.topic, kBroadcastTopic);
  EXPECT_EQ(at2[0].message_id, *id);
  EXPECT_EQ(std::string(at2[0].message.data.begin(), at2[0].message.data.end()), "hello");
  EXPECT_TRUE(net.messages(0).empty()) << "own message delivered back";
  // The message id is the author's peer id bytes then the 8 seqno bytes.
  ASSERT_EQ(id->size(), net.id(0).to_bytes().size() + 8);
  EXPECT_TRUE(std::equal(net.id(0).to_bytes().begin(), net.id(0).to_bytes().end(), id->begin()));
}

TEST(GossipsubMesh, FullMeshDeliversEveryMessageOnce) {
  Network net(12);
  for (size_t i = 0; i < 12; ++i)
    for (size_t j = i + 1; j < 12; ++j) net.connect(i, j);
  for (size_t i = 0; i < 12; ++i) ASSERT_TRUE(*net[i].subscribe(kBroadcastTopic));
  net.pump();
  // A heartbeat before publishing lets the meshes settle after the rush of subscriptions.
  net.clock.advance(seconds(10));
  net.heartbeat_all();
  for (int k = 0; k < 20; ++k) ASSERT_TRUE(net[static_cast<size_t>(k) % 12].publish(kBroadcastTopic, base::as_bytes("m" + std::to_string(k))));
  net.pump();
  for (size_t i = 0; i < 12; ++i) {
    auto got = net.messages(i);
    // Publishers take turns, so 20 messages over 12 nodes give nodes 0 to 7 two each and nodes 8
    // to 11 one each. A node does not receive its own: node 0 gets 18, node 11 gets 19.
    size_t own = (20 / 12) + (i < 20 % 12 ? 1 : 0);
    EXPECT_EQ(got.size(), 20 - own) << i;
  }
}

// A publish fails without a subscribed peer, whether nobody is connected or the one connected peer
// has not announced the topic. It also fails when the finished frame would be too big.
TEST(GossipsubPublish, Errors) {
  GossipsubConfig cfg;
  ManualClock clock;
  GossipsubRouter r(Keypair::generate(), cfg, clock.fn());
  ASSERT_TRUE(*r.subscribe(kBroadcastTopic));

  auto none = r.publish(kBroadcastTopic, base::as_bytes("x"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), PublishError::InsufficientPeers);
  EXPECT_EQ(none.error().message(), "InsufficientPeers");

  RawPeer other;  // connected, but subscribed to nothing
  r.add_peer(other.id, PeerProtocol::meshsub_v11, true);
  auto unheard = r.publish(kBroadcastTopic, base::as_bytes("x"));
  ASSERT_FALSE(unheard.has_value());
  EXPECT_EQ(unheard.error().kind(), PublishError::InsufficientPeers);
  EXPECT_EQ(unheard.error().message(), "InsufficientPeers");

  // With a peer now in the topic, a lack of peers can no longer explain a failure below.
  ASSERT_TRUE(other.subscribe(r, kBroadcastTopic));
  // The largest frame is 65536 bytes: the data plus the message's own fields.
  base::Bytes big(cfg.max_transmit_size, 'a');
  // The data alone already fills the limit, so the fields around it push the frame over.
  auto too_large = r.publish(kBroadcastTopic, big);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().message(), "MessageTooLarge");
  EXPECT_EQ(too_large.error().kind(), PublishError::MessageTooLarge);

  // 200 bytes are left for those fields, enough for the same call to succeed.
  base::Bytes fits(cfg.max_transmit_size - 200, 'a');
  ASSERT_TRUE(r.publish(kBroadcastTopic, fits).has_value());
  other.drain(r);
}

TEST(GossipsubPublish, FloodsOwnMessagesToAllTopicPeers) {
  ManualClock clock;
  GossipsubRouter r(Keypair::generate(), GossipsubConfig{}, clock.fn());
  ASSERT_TRUE(*r.subscribe(kBroadcastTopic));
  std::vector<RawPeer> peers(20);
  for (auto& p : peers) {
    r.add_peer(p.id, PeerProtocol::meshsub_v11, false);
    ASSERT_TRUE(p.subscribe(r, kBroadcastTopic));
  }
  for (auto& p : peers) p.drain(r);
  ASSERT_TRUE(r.publish(kBroadcastTopic, base::as_bytes("x")));
  // Exactly one copy each: no peer is passed over for being outside the mesh, and none gets a
  // second copy for being in it.
  for (auto& p : peers) EXPECT_EQ(messages_in(p.drain(r)).size(), 1u);
}

// The router publishes to a topic it has not subscribed to, so it has no mesh there and must pick
// a fanout from the topic's peers.
TEST(GossipsubPublish, FanoutWithoutFloodPublishing) {
  GossipsubConfig cfg;
  // With flooding on, all ten peers would get the message and the fanout's size could not be seen
  // from the deliveries.
  cfg.flood_publish = false;
  ManualClock clock;
  GossipsubRouter r(Keypair::generate(), cfg, clock.fn());
  std::vector<RawPeer> peers(10);
  for (auto& p : peers) {
    r.add_peer(p.id, PeerProtocol::meshsub_v11, false);
    ASSERT_TRUE(p.subscribe(r, kBroadcastTopic));
  }
  ASSERT_TRUE(r.publish(kBroadcastTopic, base::as_bytes("x")));
  EXPECT_EQ(r.fanout_peers(kBroadcastTopic).size(), cfg.mesh_n);
  size_t got = 0;
  for (auto& p : peers) got += messages_in(p.drain(r)).size();
  EXPECT_EQ(got, cfg.mesh_n);
  // A fanout peer counts as sharing a topic even while the router itself is not subscribed.
  EXPECT_TRUE(r.shares_topic(r.fanout_peers(kBroadcastTopic)[0]));
  // Unused for the fanout TTL, the fanout is forgotten.
  clock.advance(cfg.fanout_ttl + seconds(1));
  // The expiry is carried out by the heartbeat, so advancing the clock has to come first.
  r.heartbeat();
  EXPECT_TRUE(r.fanout_peers(kBroadcastTopic).empty());
  // Subscribing afterwards builds a mesh from the topic's peers.
  ASSERT_TRUE(*r.subscribe(kBroadcastTopic));
  // The mesh is filled within `subscribe` itself; no heartbeat runs in between.
  EXPECT_EQ(r.mesh_peers(kBroadcastTopic).size(), cfg.mesh_n);
}

// Follows one peer from connecting to leaving the topic, checking the frames, events and mesh
// changes at each step.
TEST(GossipsubSubscriptions, EventsAndAnnouncements) {
  ManualClock clock;
  GossipsubRouter r(Keypair::generate(), GossipsubConfig{}, clock.fn());
  // The result holds a bool that is true only when the topic is new, hence the dereference in
  // these checks.
  EXPECT_TRUE(*r.subscribe(kBroadcastTopic));
  EXPECT_FALSE(*r.subscribe(kBroadcastTopic)) << "second subscribe reports the topic as known";
  RawPeer p;
  r.add_peer(p.id, PeerProtocol::meshsub_v11, true);
  // A new peer learns our subscriptions first.
  auto first = p.drain(r);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].subscriptions_size(), 1);
  EXPECT_TRUE(first[0].subscriptions(0).subscribe());
  EXPECT_EQ(first[0].subscriptions(0).topic_id(), kBroadcastTopic);

  // Its initial subscriptions arrive as events; a thin mesh grafts it at once.
  pb::RPC hello;
  for (const char* t : {"/pellum/v1/broadcast", "/pellum/v1/notary"}) {
    auto* s = hello.add_subscriptions();
    s->set_subscribe(true);
    s->set_topic_id(t);
  }
  ASSERT_TRUE(p.send(r, hello));
  std::vector<std::string> subscribed;
  // Reads the queue dry and fails on any other kind of event, so the two subscriptions must be all
  // that the frame raised.
  while (auto ev = r.next_event()) {
    auto* s = std::get_if<SubscribedEvent>(&*ev);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->peer, p.id);
    subscribed.push_back(s->topic);
  }
  EXPECT_EQ(subscribed, (std::vector<std::string>{"/pellum/v1/broadcast", "/pellum/v1/notary"}));
  // The peer announced two topics but is grafted once, since the router is in only one of them.
  EXPECT_EQ(grafts_in(p.drain(r)).size(), 1u);
  EXPECT_TRUE(contains(r.mesh_peers(kBroadcastTopic), p.id));
  EXPECT_TRUE(r.shares_topic(p.id));

  ASSERT_TRUE(p.subscribe(r, kBroadcastTopic, false));
  auto ev = r.next_event();
  ASSERT_TRUE(ev && std::holds_alternative<UnsubscribedEvent>(*ev));
  // The peer leaves the mesh as its frame is handled, without waiting for a heartbeat.
  EXPECT_FALSE(contains(r.mesh_peers(kBroadcastTopic), p.id));
  // The peer is still in its second topic, but the router is not, so nothing is shared.
  EXPECT_FALSE(r.shares_topic(p.id));

  EXPECT_TRUE(r.unsubscribe(kBroadcastTopic));
  EXPECT_FALSE(r.unsubscribe(kBroadcastTopic));
}

// A peer churning its subscriptions as fast as it can (RPCs of 9,200
// entries) raises one event per topic whose state changed since the
// application last looked, whatever the number of entries; the honest
// messages around the churn, from it and from others, all come out, and
// with validation none waits behind the churn.
TEST(GossipsubSubscriptions, ChurnIsFoldedAndCrowdsOutNoMessage) {
  // With validation on, the application must report on each message, so both modes have to be
  // shown to keep messages flowing.
  for (bool validating : {false, true}) {
    SCOPED_TRACE(validating ? "validating" : "not validating");
    ManualClock clock;
    GossipsubConfig cfg;
    // Far fewer than the 92,010 churn entries sent over the ten rounds, so one event per entry
    // could not fit.
    cfg.max_events = 1000;
    cfg.validate_messages = validating;
    GossipsubRouter r(Keypair::generate(), cfg, clock.fn());
    ASSERT_TRUE(*r.subscribe(kBroadcastTopic));
    RawPeer churner, honest;
    for (auto* p : {&churner, &honest}) {
      r.add_peer(p->id, PeerProtocol::meshsub_v11, false);
      ASSERT_TRUE(p->subscribe(r, kBroadcastTopic));
    }
    // Discards the events of the two setup subscriptions, which would spoil the exact count at the
    // end.
    while (r.next_event()) {
    }
    Keypair author = Keypair::generate();
    uint64_t seq = 0;
    std::set<std::string> sent;
    // Each message gets its own number in both seqno and data, so none is a duplicate and the set
    // `sent` tells them all apart.
    auto publish = [&](RawPeer& p) {
      ++seq;
      auto m = signed_message(author, kBroadcastTopic, "m" + std::to_string(seq), seq);
      sent.insert(m.data());
      ASSERT_TRUE(p.publish(r, m));
    };
    for (int round = 0; round < 10; ++round) {
      // One-letter topics, and unsubscriptions without the field, to get
      // 9,200 entries into a frame.
      pb::RPC churn;
      // Each pass subscribes to a topic and leaves it again, so 4600 passes give 9200 entries and
      // no net change.
      for (int i = 0; i < 4600; ++i) {
        std::string topic(1, static_cast<char>('a' + i % 26));
        auto* on = churn.add_subscriptions();
        on->set_subscribe(true);
        on->set_topic_id(topic);
        churn.add_subscriptions()->set_topic_id(topic);
      }
      // It ends subscribed to one topic more each round.
      auto* s = churn.add_subscriptions();
      s->set_subscribe(true);
      s->set_topic_id("/kept/" + std::to_string(round));
      ASSERT_LE(churn.ByteSizeLong(), cfg.max_transmit_size);
      ASSERT_TRUE(churner.send(r, churn));
      publish(honest);
      publish(churner);
    }
    std::set<std::string> got, topics;
    size_t events = 0;
    while (auto ev = r.next_event()) {
      ++events;
      if (auto* m = std::get_if<MessageEvent>(&*ev)) {
        got.insert(std::string(m->message.data.begin(), m->message.data.end()));
        // Accepting each message as it is read keeps validation from holding up the ones that
        // follow.
        if (validating) r.report_validation_result(m->message_id, m->propagation_source, ValidationResult::accept);
      } else if (auto* sub = std::get_if<SubscribedEvent>(&*ev)) {
        topics.insert(sub->topic);
      } else {
        // The churned topics end as they began, so an unsubscription event here would mean the
        // folding had failed.
        ADD_FAILURE() << "an event for a change that was undone";
      }
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(topics.size(), 10u);
    // Ten rounds of two messages and one kept topic give 20 + 10 = 30 events.
    EXPECT_EQ(events, sent.size() + 10);
    EXPECT_EQ(r.stats().validations_refused, 0u);
  }
}

TEST(GossipsubMessages, DuplicatesAndForeignTopicsAreNotDelivered) {
  ManualClock clock;
  GossipsubRouter r(Keypair::generate(), GossipsubConfig{}, clock.fn());
  ASSERT_TRUE(*r.subscribe(kBroadcastTopic));
  RawPeer a, b;
  for (auto* p : {&a, &b}) {
    r.add_peer(p->id, PeerProtocol::meshsub_v11, false);
    ASSERT_TRUE(p->subscribe(r, kBroadcastTopic));
  }
  a.drain(r);
  b.drain(r);
  Keypair author = Keypair::generate();
  auto m = signed_message(author, kBroadcastTopic, "x", 7);
  // This first copy is relayed to b's queue at once. The copy b sends next is therefore a
  // duplicate, yet b still finds one message waiting when drained.
  ASSERT_TRUE(a.publish(r, m));
  ASSERT_TRUE(b.publish(r, m));
  // The frame is accepted, but the router is not in that topic, so no event follows.
  ASSERT_TRUE(a.publish(r, signed_message(author, "/other", "y", 8)));
  size_t delivered = 0;
  while (auto ev = r.next_event()) delivered += std::holds_alternative<MessageEvent>(*ev);
  EXPECT_EQ(delivered, 1u);
  EXPECT_EQ(r.stats().duplicates, 1u);
  // Relayed to the mesh, never back to where it came from.
  EXPECT_EQ(messages_in(b.drain(r)).size(), 1u);
  EXPECT_TRUE(messages_in(a.drain(r)).empty());
  // Once the seen cache has forgotten it, nothing is remembered.
  for (int i = 0; i < 13; ++i) {
    // Thirteen steps of 10 s make 130 s, with a heartbeat after each so that old entries are
    // dropped.
    clock.advance(seconds(10));
    r.heartbeat();
  }
  ASSERT_TRUE(b.publish(r, m));
  // The same message with the same id now counts as new and raises an event again.
  EXPECT_TRUE(r.next_event().has_value());
}

// The slow peer is never drained, so its queue only grows. Forwarded messages may fill it to the
// bound, and the router's own publishes to twice the bound.
TEST(GossipsubQueue, SlowPeerLosesFramesWithinBound) {
  GossipsubConfig cfg;
  cfg.max_queued_frames = 8;
  ManualClock clock;
  GossipsubRouter r(Keypair::generate(), cfg, clock.fn());
  ASSERT_TRUE(*r.subscribe(kBroadcastTopic));
  RawPeer slow, fast;
  for (auto* p : {&slow, &fast}) {
    r.add_peer(p->id, PeerProtocol::meshsub_v11, false);
    ASSERT_TRUE(p->subscribe(r, kBroadcastTopic));
  }
  fast.drain(r);
  // Frames from the setup, such as the announcement of our subscription, already take up room; the
  // drop count below allows for them.
  size_t before = r.queued_frames(slow.id);
  Keypair author = Keypair::generate();
  // Forwarded messages stop at the bound.
  for (uint64_t i = 0; i < 50; ++i) ASSERT_TRUE(fast.publish(r, signed_message(author, kBroadcastTopic, "f", i + 1)));
  EXPECT_EQ(r.queued_frames(slow.id), cfg.max_queued_frames);
  // Our own publishes go on a little longer, then stop too; a peer that
  // keeps up loses nothing.
  size_t fast_got = 0;
  // Draining the fast peer after every publish keeps its queue short. Its count is 50 and not 100,
  // because the messages it sent itself are not returned to it.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(r.publish(kBroadcastTopic, base::as_bytes("own")));
    fast_got += messages_in(fast.drain(r)).size();
  }
  EXPECT_EQ(fast_got, 50u);
  EXPECT_EQ(r.queued_frames(slow.id), 2 * cfg.max_queued_frames);
  // Of 50 forwarded and 50 own frames, only 16 less the earlier ones found room. With 2 queued
  // before, 14 get in and 86 are dropped.
  EXPECT_EQ(r.frames_dropped(slow.id), 50 + 50 - (2 * cfg.max_queued_frames - before));
  EXPECT_EQ(r.frames_dropped(fast.id), 0u);
  EXPECT_EQ(r.stats().frames_dropped, r.frames_dropped(slow.id));
}

// The peer is connected first and not drained until the end, so all 200 announcements pile up for
// it. At 26 bytes or more each they come to over 5,200 bytes, too many for one frame of 2048.
TEST(GossipsubQueue, LargeControlIsSplitIntoFrames) {
  GossipsubConfig cfg;
  cfg.max_transmit_size = 2048;
  ManualClock clock;
  GossipsubRouter r(Keypair::generate(), cfg, clock.fn());
  RawPeer p;
  r.add_peer(p.id, PeerProtocol::meshsub_v11, true);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(*r.subscribe("/pellum/v1/t/topic-" + std::to_string(i)));
  auto rpcs = p.drain(r);
  size_t subs = 0;
  ASSERT_GT(rpcs.size(), 1u);
  for (const auto& rpc : rpcs) {
    EXPECT_LE(rpc.ByteSizeLong(), cfg.max_transmit_size);
    // Adding up the entries across frames shows that splitting neither loses nor repeats a
    // subscription.
    subs += static_cast<size_t>(rpc.subscriptions_size());
  }
  EXPECT_EQ(subs, 200u);
}

}  // namespace
}  // namespace p2p::gossipsub
