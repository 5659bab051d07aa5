// Gossipsub on real swarms over loopback TCP (Noise, Yamux, multistream).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <deque>
#include <functional>
#include <memory>

#include "p2p/gossipsub_handler.hpp"
#include "p2p/swarm.hpp"

namespace p2p::gossipsub {
namespace {

using namespace std::chrono_literals;
const std::string kTopic = "/pellum/v1/broadcast";

bool run_until(asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    io.restart();
    io.run_for(5ms);
  }
  return true;
}

struct Node {
  Node(asio::io_context& io, GossipsubHandlerConfig cfg = {}, Keypair kp = Keypair::generate()) {
    auto sw = Swarm::create(io.get_executor(), kp, SwarmConfig{}, [this](SwarmEvent e) -> asio::awaitable<void> {
      swarm_events.push_back(std::move(e));
      co_return;
    });
    if (!sw) throw std::runtime_error(sw.error().report());
    swarm = std::move(*sw);
    gossip = std::make_shared<Gossipsub>(kp, cfg, [this](GossipsubEvent e) -> asio::awaitable<void> {
      events.push_back(std::move(e));
      co_return;
    });
    swarm->add_handler(gossip);
  }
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
  std::vector<MessageEvent> take_messages() {
    std::vector<MessageEvent> out;
    for (auto it = events.begin(); it != events.end();) {
      if (auto* m = std::get_if<MessageEvent>(&*it)) {
        out.push_back(std::move(*m));
        it = events.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
  size_t mesh_size() const { return gossip->router().mesh_peers(kTopic).size(); }

  std::unique_ptr<Swarm> swarm;
  std::shared_ptr<Gossipsub> gossip;
  std::deque<SwarmEvent> swarm_events;
  std::deque<GossipsubEvent> events;
};

TEST(GossipsubHandler, LineOfThreeSwarmsRelays) {
  asio::io_context io;
  Node a(io), b(io), c(io);
  for (auto* n : {&a, &b, &c}) ASSERT_TRUE(*n->gossip->subscribe(kTopic));
  auto addr_b = b.listen(io);
  ASSERT_TRUE(a.swarm->dial(DialOpts::address(addr_b)));
  ASSERT_TRUE(c.swarm->dial(DialOpts::address(addr_b)));
  ASSERT_TRUE(run_until(io, [&] { return a.mesh_size() == 1 && b.mesh_size() == 2 && c.mesh_size() == 1; }));

  auto id = a.gossip->publish(kTopic, base::as_bytes("over the wire"));
  ASSERT_TRUE(id.has_value()) << id.error().to_string();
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
  ASSERT_TRUE(c.gossip->publish(kTopic, base::as_bytes("reply")));
  ASSERT_TRUE(run_until(io, [&] { return !a.take_messages().empty(); }));
  bool saw_sub = false;
  for (auto& e : b.events)
    if (auto* s = std::get_if<SubscribedEvent>(&e)) saw_sub |= s->peer == a.id() && s->topic == kTopic;
  EXPECT_TRUE(saw_sub);
}

TEST(GossipsubHandler, KeepsConnectionsThatShareATopic) {
  GossipsubHandlerConfig cfg;
  cfg.subscription_grace = 300ms;
  asio::io_context io;
  Node a(io, cfg), b(io, cfg), c(io, cfg);
  ASSERT_TRUE(*a.gossip->subscribe(kTopic));
  ASSERT_TRUE(*b.gossip->subscribe(kTopic));
  ASSERT_TRUE(*c.gossip->subscribe("/elsewhere"));
  auto addr_a = a.listen(io);
  ASSERT_TRUE(b.swarm->dial(DialOpts::address(addr_a)));
  ASSERT_TRUE(c.swarm->dial(DialOpts::address(addr_a)));
  ASSERT_TRUE(run_until(io, [&] { return a.swarm->num_connected_peers() == 2; }));
  // Past the grace period only the peer sharing a topic is still connected.
  ASSERT_TRUE(run_until(io, [&] { return !a.swarm->is_connected(c.id()); }, 5s));
  EXPECT_TRUE(a.swarm->is_connected(b.id()));
  ASSERT_TRUE(run_until(io, [&] { return a.mesh_size() == 1; }));
  ASSERT_TRUE(a.gossip->publish(kTopic, base::as_bytes("still here")));
  ASSERT_TRUE(run_until(io, [&] { return !b.take_messages().empty(); }));
}

TEST(GossipsubHandler, PublishBeforeAnyPeerThenLater) {
  asio::io_context io;
  Node a(io), b(io);
  ASSERT_TRUE(*a.gossip->subscribe(kTopic));
  auto first = a.gossip->publish(kTopic, base::as_bytes("too early"));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "InsufficientPeers");
  auto addr_a = a.listen(io);
  ASSERT_TRUE(b.swarm->dial(DialOpts::address(addr_a)));
  ASSERT_TRUE(*b.gossip->subscribe(kTopic));
  ASSERT_TRUE(run_until(io, [&] { return a.gossip->router().topic_peers(kTopic).size() == 1; }));
  ASSERT_TRUE(a.gossip->publish(kTopic, base::as_bytes("now")));
  ASSERT_TRUE(run_until(io, [&] { return !b.take_messages().empty(); }));
}

TEST(GossipsubHandler, DirectPeersAreDialledKeptAndRedialled) {
  asio::io_context io;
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
  ASSERT_TRUE(*a.gossip->subscribe(kTopic));
  ASSERT_TRUE(*b.gossip->subscribe("/elsewhere"));
  ASSERT_TRUE(run_until(io, [&] { return a.swarm->is_connected(b.id()); }));
  EXPECT_TRUE(a.gossip->router().is_direct(b.id()));
  run_until(io, [] { return false; }, 500ms);
  EXPECT_TRUE(a.swarm->is_connected(b.id())) << "closed past the grace period";

  ASSERT_TRUE(b.swarm->disconnect(a.id()));
  ASSERT_TRUE(run_until(io, [&] { return !a.swarm->is_connected(b.id()); }));
  ASSERT_TRUE(run_until(io, [&] { return a.swarm->is_connected(b.id()); })) << "not redialled";
}

}  // namespace
}  // namespace p2p::gossipsub
