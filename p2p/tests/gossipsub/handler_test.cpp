// Gossipsub on real swarms over loopback TCP (Noise, Yamux, multistream).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <memory>

#include "gossipsub/harness.hpp"
#include "p2p/gossipsub_handler.hpp"
#include "p2p/varint.hpp"
#include "p2p/swarm.hpp"

namespace p2p::gossipsub {
namespace {

using namespace std::chrono_literals;
using testing::kBroadcastTopic;

// Runs whole nodes, a swarm with a gossipsub handler each, over loopback and checks relaying,
// validation retries, how long connections are kept, redialling and a peer that speaks only
// floodsub. Nothing moves unless a test runs the io_context: run_until does so in slices of 5 ms
// until its condition holds or real time runs out, and restarts the context each time because one
// that ran out of work would return at once. Conditions run between slices on the test's thread
// and may be called many times. Node's callbacks queue events, which the tests then search or
// take.
bool run_until(asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    io.restart();
    io.run_for(5ms);
  }
  return true;
}

// Both event callbacks capture `this`, so a Node has to stay where it was built. The tests declare
// their nodes after the io_context, so that the nodes are destroyed before it.
struct Node {
  Node(asio::io_context& io, GossipsubHandlerConfig cfg = {}, Keypair kp = Keypair::generate()) {
    auto sw = Swarm::create(io.get_executor(), kp, SwarmConfig{}, [this](SwarmEvent e) -> asio::awaitable<void> {
      swarm_events.push_back(std::move(e));
      co_return;
    });
    // ASSERT macros cannot be used in a constructor, so a failure is thrown and gtest reports the
    // exception as a failed test.
    if (!sw) throw std::runtime_error(sw.error().report());
    swarm = std::move(*sw);
    gossip = std::make_shared<Gossipsub>(kp, cfg, [this](GossipsubEvent e) -> asio::awaitable<void> {
      events.push_back(std::move(e));
      co_return;
    });
    swarm->add_handler(gossip);
  }
  // Port 0 lets the system pick a free port, so the real address is known only from the
  // NewListenAddr event. The peer id is appended to it so that the dialer also knows whom it
  // should reach.
  Multiaddr listen(asio::io_context& io) {
    auto id = swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    if (!id) throw std::runtime_error(id.error().report());
    std::optional<Multiaddr> addr;
    run_until(io, [&] {
      for (auto& e : swarm_events)
        if (auto* l = std::get_if<NewListenAddr>(&e)) addr = l->address;
      return addr.has_value();
    });
    return addr->with(Component::p2p(swarm->local_peer_id()));
  }
  const PeerId& id() const { return swarm->local_peer_id(); }
  // Takes the messages out for good and leaves other events queued in their order. A condition
  // that calls this consumes what it finds, so a test that needs the messages later must gather
  // them itself.
  std::vector<MessageEvent> take_messages() {
    std::vector<MessageEvent> out;
    for (auto it = events.begin(); it != events.end();) {
      if (auto* m = std::get_if<MessageEvent>(&*it)) {
        out.push_back(std::move(*m));
        // Erasing from a deque invalidates its iterators, so the loop goes on from the returned
        // one, and the message has to be moved out first.
        it = events.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
  // Counts the mesh of kBroadcastTopic alone; a node subscribed only to another topic has no mesh
  // here.
  size_t mesh_size() const { return gossip->router().mesh_peers(kBroadcastTopic).size(); }

  std::unique_ptr<Swarm> swarm;
  std::shared_ptr<Gossipsub> gossip;
  std::deque<SwarmEvent> swarm_events;
  std::deque<GossipsubEvent> events;
};

TEST(GossipsubHandler, LineOfThreeSwarmsRelays) {
  asio::io_context io;
  Node a(io), b(io), c(io);
  for (auto* n : {&a, &b, &c}) ASSERT_TRUE(*n->gossip->subscribe(kBroadcastTopic));
  auto addr_b = b.listen(io);
  ASSERT_TRUE(a.swarm->dial(DialOpts::address(addr_b)));
  ASSERT_TRUE(c.swarm->dial(DialOpts::address(addr_b)));
  // A and C are connected to B only, so the full line shows as mesh sizes 1, 2 and 1. Each side
  // keeps its own mesh, hence the wait on all three before publishing.
  ASSERT_TRUE(run_until(io, [&] { return a.mesh_size() == 1 && b.mesh_size() == 2 && c.mesh_size() == 1; }));

  auto id = a.gossip->publish(kBroadcastTopic, base::as_bytes("over the wire"));
  ASSERT_TRUE(id.has_value()) << id.error().to_string();
  // Gathered across calls, because take_messages empties the queue each time the condition is
  // tried.
  std::vector<MessageEvent> at_c;
  ASSERT_TRUE(run_until(io, [&] {
    auto got = c.take_messages();
    at_c.insert(at_c.end(), got.begin(), got.end());
    return !at_c.empty();
  }));
  EXPECT_EQ(at_c[0].propagation_source, b.id());
  EXPECT_EQ(at_c[0].message.source, a.id());
  EXPECT_EQ(at_c[0].message_id, *id);
  EXPECT_EQ(std::string(at_c[0].message.data.begin(), at_c[0].message.data.end()), "over the wire");

  // And back the other way, with subscription events seen along the line.
  ASSERT_TRUE(c.gossip->publish(kBroadcastTopic, base::as_bytes("reply")));
  ASSERT_TRUE(run_until(io, [&] { return !a.take_messages().empty(); }));
  // Nothing has been taken from B's queue in this test, so a subscription event from before the
  // mesh formed is still there to be found.
  bool saw_sub = false;
  for (auto& e : b.events)
    if (auto* s = std::get_if<SubscribedEvent>(&e)) saw_sub |= s->peer == a.id() && s->topic == kBroadcastTopic;
  EXPECT_TRUE(saw_sub);
}

// A retry hands the copy another relay brought while the first waited to
// the application at once, with no frame arriving to wake the handler:
// A's message reaches V through H and K, and V refuses the first copy.
TEST(GossipsubHandler, ARetriedCopyIsFollowedAtOnceByTheWaitingOne) {
  asio::io_context io;
  GossipsubHandlerConfig validating;
  // Only V waits for the application's verdict on a message; the other nodes relay without one, so
  // both copies can reach V.
  validating.router.validate_messages = true;
  Node a(io), h(io), k(io), v(io, validating);
  for (auto* n : {&a, &h, &k, &v}) ASSERT_TRUE(*n->gossip->subscribe(kBroadcastTopic));
  auto addr_a = a.listen(io);
  auto addr_v = v.listen(io);
  for (auto* relay : {&h, &k}) {
    ASSERT_TRUE(relay->swarm->dial(DialOpts::address(addr_a)));
    ASSERT_TRUE(relay->swarm->dial(DialOpts::address(addr_v)));
  }
  // The links form a diamond, A to H and K, and both of them to V. With two mesh peers at each
  // node, both relays are in place to carry the message.
  ASSERT_TRUE(run_until(io, [&] { return a.mesh_size() == 2 && h.mesh_size() == 2 && k.mesh_size() == 2 && v.mesh_size() == 2; }));

  ASSERT_TRUE(a.gossip->publish(kBroadcastTopic, base::as_bytes("judged twice")));
  std::vector<MessageEvent> first;
  ASSERT_TRUE(run_until(io, [&] {
    auto got = v.take_messages();
    first.insert(first.end(), got.begin(), got.end());
    // The duplicate count shows that the second copy has already arrived. Reporting before that
    // would let a late arrival, rather than the waiting copy, bring the next event.
    return !first.empty() && v.gossip->router().stats().duplicates >= 1;
  })) << "both relays' copies at V";
  ASSERT_EQ(first.size(), 1u);
  // Both copies have the same message id, so the propagation source is what tells which of them is
  // being judged.
  v.gossip->report_validation_result(first[0].message_id, first[0].propagation_source, ValidationResult::retry);
  std::vector<MessageEvent> next;
  // Well within a heartbeat (10 s): nobody sends V a frame meanwhile.
  ASSERT_TRUE(run_until(io, [&] {
    auto got = v.take_messages();
    next.insert(next.end(), got.begin(), got.end());
    return !next.empty();
  }, 1s)) << "the waiting copy is judged at once";
  EXPECT_EQ(next[0].message_id, first[0].message_id);
  EXPECT_NE(next[0].propagation_source, first[0].propagation_source);
}

TEST(GossipsubHandler, KeepsConnectionsThatShareATopic) {
  GossipsubHandlerConfig cfg;
  cfg.subscription_grace = 300ms;
  asio::io_context io;
  Node a(io, cfg), b(io, cfg), c(io, cfg);
  ASSERT_TRUE(*a.gossip->subscribe(kBroadcastTopic));
  ASSERT_TRUE(*b.gossip->subscribe(kBroadcastTopic));
  ASSERT_TRUE(*c.gossip->subscribe("/elsewhere"));
  auto addr_a = a.listen(io);
  ASSERT_TRUE(b.swarm->dial(DialOpts::address(addr_a)));
  ASSERT_TRUE(c.swarm->dial(DialOpts::address(addr_a)));
  // Both peers must be seen connected first; otherwise the next wait, for C to be gone, would be
  // met before C had even arrived.
  ASSERT_TRUE(run_until(io, [&] { return a.swarm->num_connected_peers() == 2; }));
  // Past the grace period only the peer sharing a topic is still connected.
  ASSERT_TRUE(run_until(io, [&] { return !a.swarm->is_connected(c.id()); }, 5s));
  EXPECT_TRUE(a.swarm->is_connected(b.id()));
  ASSERT_TRUE(run_until(io, [&] { return a.mesh_size() == 1; }));
  ASSERT_TRUE(a.gossip->publish(kBroadcastTopic, base::as_bytes("still here")));
  ASSERT_TRUE(run_until(io, [&] { return !b.take_messages().empty(); }));
}

// A peer that publishes on our topic without subscribing to it: kept while
// its messages keep coming, past the grace period, and let go once they
// stop for the keep-alive window.
TEST(GossipsubHandler, KeepsAPeerThatPublishesWithoutSubscribing) {
  GossipsubHandlerConfig cfg;
  cfg.subscription_grace = 300ms;
  // Messages come about every 100 ms, well inside this 300 ms window, so it should run out only
  // after the last one.
  cfg.message_keep_alive = 300ms;
  // The publisher keeps its side open through its fanout (flood publishing
  // keeps none).
  GossipsubHandlerConfig publisher = cfg;
  publisher.router.flood_publish = false;
  asio::io_context io;
  Node a(io, cfg), p(io, publisher);
  ASSERT_TRUE(*a.gossip->subscribe(kBroadcastTopic));
  auto addr_a = a.listen(io);
  ASSERT_TRUE(p.swarm->dial(DialOpts::address(addr_a)));
  // The publisher has to know of a subscriber before its first message, or publish would fail with
  // InsufficientPeers.
  ASSERT_TRUE(run_until(io, [&] { return p.gossip->router().topic_peers(kBroadcastTopic).size() == 1; }));

  constexpr int kMessages = 12;  // one every 100 ms: four grace periods
  size_t got = 0;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(p.gossip->publish(kBroadcastTopic, base::as_bytes("only publishing " + std::to_string(i))))
        << "message " << i;
    auto next = std::chrono::steady_clock::now() + 100ms;
    // Used as a sleep that keeps the network running: the condition is just the clock reaching
    // `next`, some 100 ms on. The 200 ms limit is a backstop, and the result is not needed.
    run_until(io, [&] { return std::chrono::steady_clock::now() >= next; }, 200ms);
    got += a.take_messages().size();
    ASSERT_TRUE(a.swarm->is_connected(p.id())) << "closed after message " << i;
  }
  // The condition adds newly taken messages to `got` on each call. It asks for equality, so a
  // message delivered twice would carry the count past 12 and fail the test by timeout.
  ASSERT_TRUE(run_until(io, [&] { return (got += a.take_messages().size()) == kMessages; }, 2s)) << got;
  EXPECT_TRUE(run_until(io, [&] { return !a.swarm->is_connected(p.id()); }, 3s)) << "kept though silent";
}

TEST(GossipsubHandler, PublishBeforeAnyPeerThenLater) {
  asio::io_context io;
  Node a(io), b(io);
  ASSERT_TRUE(*a.gossip->subscribe(kBroadcastTopic));
  auto first = a.gossip->publish(kBroadcastTopic, base::as_bytes("too early"));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind(), p2p::gossipsub::PublishError::InsufficientPeers);
  EXPECT_EQ(first.error().message(), "InsufficientPeers");
  auto addr_a = a.listen(io);
  ASSERT_TRUE(b.swarm->dial(DialOpts::address(addr_a)));
  ASSERT_TRUE(*b.gossip->subscribe(kBroadcastTopic));
  // A connection alone is not enough to publish; A must have heard B's subscription, so the wait
  // is on A's own view of the topic.
  ASSERT_TRUE(run_until(io, [&] { return a.gossip->router().topic_peers(kBroadcastTopic).size() == 1; }));
  ASSERT_TRUE(a.gossip->publish(kBroadcastTopic, base::as_bytes("now")));
  ASSERT_TRUE(run_until(io, [&] { return !b.take_messages().empty(); }));
}

// A peer killed without a word comes back under its peer id on a new
// connection while its old one still looks open (here the old process froze:
// its io_context no longer runs and its sockets stay open). Our stream to it
// moves to the new connection and opens with our subscriptions, so the new
// process hears us at once, not once the old connection has timed out.
TEST(GossipsubHandler, APeerBackUnderItsIdOnANewConnectionHearsUsAtOnce) {
  // The old process gets a context of its own, so that it can be frozen by no longer running that
  // one while `io` goes on.
  asio::io_context io, frozen;
  // Shared by both B nodes, which gives them the same peer id.
  Keypair kb = Keypair::generate();
  Node a(io);
  auto addr_a = a.listen(io);
  Node old_b(frozen, {}, kb);
  ASSERT_TRUE(*a.gossip->subscribe(kBroadcastTopic));
  ASSERT_TRUE(*old_b.gossip->subscribe(kBroadcastTopic));
  ASSERT_TRUE(old_b.swarm->dial(DialOpts::address(addr_a)));
  // run_until drives `io` only, so the condition itself gives `frozen` 5 ms at each try. Once this
  // wait ends nothing runs `frozen` again, and the old B falls silent with its sockets open.
  ASSERT_TRUE(run_until(io, [&] {
    frozen.restart();
    frozen.run_for(5ms);
    return a.mesh_size() == 1 && old_b.mesh_size() == 1;
  }));

  Node b(io, {}, kb);
  ASSERT_TRUE(*b.gossip->subscribe(kBroadcastTopic));
  ASSERT_TRUE(b.swarm->dial(DialOpts::address(addr_a)));
  ASSERT_TRUE(run_until(io, [&] { return b.gossip->router().topic_peers(kBroadcastTopic).size() == 1; }, 3s))
      << "our subscriptions never reached the new process";
  // Checks the premise: had A already dropped the old connection, the waits here would show
  // nothing about moving the stream.
  ASSERT_EQ(a.swarm->connections_to(b.id()).size(), 2u) << "the old connection no longer looks open";
  ASSERT_TRUE(a.gossip->publish(kBroadcastTopic, base::as_bytes("after the restart")));
  EXPECT_TRUE(run_until(io, [&] { return !b.take_messages().empty(); }, 3s));
}

TEST(GossipsubHandler, DirectPeersAreDialledKeptAndRedialled) {
  asio::io_context io;
  // Each side's config names the other's peer id, so A's key is made before either node. B is then
  // built and listening before A's config is filled in, as that needs B's address.
  Keypair ka = Keypair::generate();
  GossipsubHandlerConfig cfg;
  cfg.subscription_grace = 100ms;
  cfg.direct_connect_initial_delay = 10ms;
  cfg.direct_connect_interval = 200ms;
  GossipsubHandlerConfig cfg_b = cfg;
  cfg_b.direct_peers = {DirectPeer{PeerId::from_public_key(ka.public_key()), {}}};  // reciprocal, address unknown
  Node b(io, cfg_b);
  auto addr_b = b.listen(io);
  cfg.direct_peers = {DirectPeer{b.id(), {addr_b}}};
  Node a(io, cfg, ka);
  // No topic in common: only the agreement holds the connection.
  ASSERT_TRUE(*a.gossip->subscribe(kBroadcastTopic));
  ASSERT_TRUE(*b.gossip->subscribe("/elsewhere"));
  ASSERT_TRUE(run_until(io, [&] { return a.swarm->is_connected(b.id()); }));
  EXPECT_TRUE(a.gossip->router().is_direct(b.id()));
  // A condition that is never true runs the network for the full 500 ms, five times the grace
  // period of 100 ms.
  run_until(io, [] { return false; }, 500ms);
  EXPECT_TRUE(a.swarm->is_connected(b.id())) << "closed past the grace period";

  ASSERT_TRUE(b.swarm->disconnect(a.id()));
  // The drop has to be seen before the redial is awaited, or the old connection would satisfy the
  // last wait.
  ASSERT_TRUE(run_until(io, [&] { return !a.swarm->is_connected(b.id()); }));
  ASSERT_TRUE(run_until(io, [&] { return a.swarm->is_connected(b.id()); })) << "not redialled";
}

// A peer that speaks nothing but floodsub: it sends its subscription and
// one message on a stream of its own and records every RPC it is sent.
struct FloodsubOnly : ProtocolHandler {
  explicit FloodsubOnly(asio::io_context& io) : io(io) {}
  std::vector<std::string> protocols() const override { return {std::string(kProtocolFloodsub)}; }
  // Keeps the connection wanted from this side, so it does not depend on any stream being open.
  bool keep_alive(const ConnectionPtr&) const override { return true; }
  void on_connection_established(const ConnectionPtr& conn) override {
    asio::co_spawn(io, send(conn), asio::detached);
  }
  void on_inbound_stream(const ConnectionPtr&, NegotiatedStream s) override {
    asio::co_spawn(io, read(std::move(s.stream)), asio::detached);
  }
  // A coroutine outlives the call that starts it, so the connection is taken by value; a reference
  // to the caller's argument could dangle after the first suspension. It also uses this object's
  // members, so the handler must be alive whenever it resumes.
  asio::awaitable<void> send(ConnectionPtr conn) {
    std::vector<std::string> ids;
    ids.emplace_back(kProtocolFloodsub);
    auto opened = co_await conn->open_stream(std::move(ids));
    if (!opened) co_return;
    pb::RPC rpc;
    auto* sub = rpc.add_subscriptions();
    sub->set_subscribe(true);
    sub->set_topic_id(kBroadcastTopic);
    *rpc.add_publish() = testing::signed_message(author, kBroadcastTopic, "from floodsub", 1);
    // On the wire each RPC follows its length as a varint: a frame of 300 bytes gets the two bytes
    // ac 02 in front, 302 in all.
    base::Bytes frame = testing::encode(rpc), out;
    varint::encode(frame.size(), out);
    out.insert(out.end(), frame.begin(), frame.end());
    (void)co_await opened->stream->write_all(out);
    outbound = std::move(opened->stream);  // kept open
  }
  asio::awaitable<void> read(std::unique_ptr<Stream> stream) {
    base::Bytes buf;
    std::array<uint8_t, 4096> chunk;
    for (;;) {
      auto n = co_await stream->read_some(chunk);
      if (!n || *n == 0) co_return;
      buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(*n));
      // One read may end inside a frame or bring several, so whole frames are cut off the front
      // until the rest is too short. With 310 bytes buffered and a 2-byte prefix saying 300, the
      // 308 bytes after the prefix suffice: 302 are erased and 8 stay for the next round. A prefix
      // that does not decode also waits for more bytes.
      for (;;) {
        auto len = varint::decode(buf);
        if (!len || buf.size() - len->size < len->value) break;
        auto begin = buf.begin() + static_cast<ptrdiff_t>(len->size);
        received.push_back(testing::decode(base::Bytes(begin, begin + static_cast<ptrdiff_t>(len->value))));
        buf.erase(buf.begin(), begin + static_cast<ptrdiff_t>(len->value));
      }
    }
  }
  asio::io_context& io;
  Keypair author = Keypair::generate();
  std::unique_ptr<Stream> outbound;
  std::vector<pb::RPC> received;
};

TEST(GossipsubHandler, FloodsubOnlyPeersGetMessagesAndNoControl) {
  asio::io_context io;
  Node a(io), b(io);
  Keypair kf = Keypair::generate();
  // A bare swarm without a Gossipsub handler, so that floodsub is the one pubsub protocol it
  // offers. Its events are dropped.
  auto swf = Swarm::create(io.get_executor(), kf, SwarmConfig{}, [](SwarmEvent) -> asio::awaitable<void> { co_return; });
  ASSERT_TRUE(swf.has_value());
  auto flood = std::make_shared<FloodsubOnly>(io);
  (*swf)->add_handler(flood);
  PeerId fid = PeerId::from_public_key(kf.public_key());

  ASSERT_TRUE(*a.gossip->subscribe(kBroadcastTopic));
  ASSERT_TRUE(*b.gossip->subscribe(kBroadcastTopic));
  auto addr_a = a.listen(io);
  ASSERT_TRUE(b.swarm->dial(DialOpts::address(addr_a)));
  ASSERT_TRUE((*swf)->dial(DialOpts::address(addr_a)));
  // A knows two subscribers but has one mesh peer: the floodsub peer counts for the topic, not for
  // the mesh.
  ASSERT_TRUE(run_until(io, [&] { return a.mesh_size() == 1 && a.gossip->router().topic_peers(kBroadcastTopic).size() == 2; }));
  // Its message is taken and relayed like any other.
  ASSERT_TRUE(run_until(io, [&] { return !b.take_messages().empty(); }));

  ASSERT_TRUE(b.gossip->publish(kBroadcastTopic, base::as_bytes("to the floodsub peer")));
  // Searches all that was received and consumes nothing, so the control check at the end still
  // sees every RPC.
  auto got = [&] {
    for (const auto& r : flood->received)
      for (const auto& m : r.publish())
        if (m.data() == "to the floodsub peer") return true;
    return false;
  };
  ASSERT_TRUE(run_until(io, got));
  auto mesh = a.gossip->router().mesh_peers(kBroadcastTopic);
  EXPECT_EQ(std::count(mesh.begin(), mesh.end(), fid), 0);
  // Covers the whole exchange, from A's first RPC to the relayed message.
  for (const auto& r : flood->received) EXPECT_FALSE(r.has_control());
  (*swf)->shutdown();
}

}  // namespace
}  // namespace p2p::gossipsub
