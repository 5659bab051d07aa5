// The node's verdict on gossip decides what the mesh carries on: three real
// swarms on 127.0.0.1 in a line, A - B - C, with a node on B. What A
// publishes reaches C only through B, so C sees exactly what B's node
// passed on, which is not always what it took for itself.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>

#include "core/node.hpp"
#include "network/build_swarm.hpp"

namespace node {
namespace {

namespace asio = boost::asio;
using protocol::Envelope;
using protocol::MsgType;
using Clock = std::chrono::steady_clock;

struct Peer {
  std::unique_ptr<network::PellumSwarm> swarm;
  std::optional<p2p::Multiaddr> listen;
  std::vector<p2p::gossipsub::GossipMessage> received;
  size_t connections = 0;
};

std::unique_ptr<network::PellumSwarm> make_swarm(asio::io_context& io, uint8_t seed) {
  auto listen = p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0");
  auto s = network::build_swarm(io.get_executor(), p2p::Keypair::from_seed({seed, 4, 4}), *listen, {},
                                {.gossip_heartbeat = std::chrono::milliseconds(100)});
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return std::move(*s);
}

class GossipValidation : public ::testing::Test {
 protected:
  void SetUp() override {
    a.swarm = make_swarm(io, 1);
    b.swarm = make_swarm(io, 2);
    c.swarm = make_swarm(io, 3);
    config::Config s;
    s.log_dir = std::filesystem::temp_directory_path() / fmt::format("core-gossip-validation-{}", ::getpid());
    node = std::make_unique<PellumNode>(io.get_executor(), s, identity::AgentIdentity::from_seed({2, 4, 4}),
                                        std::vector<p2p::Multiaddr>{});
  }

  // Runs the context for a moment and hands every event on: B's to its
  // node, A's and C's to the test's own records.
  void pump() {
    io.run_for(std::chrono::milliseconds(5));
    for (Peer* p : {&a, &b, &c}) {
      while (auto ev = p->swarm->try_next_event()) {
        if (auto* se = std::get_if<p2p::SwarmEvent>(&*ev)) {
          if (auto* l = std::get_if<p2p::NewListenAddr>(se)) p->listen = l->address;
          if (std::get_if<p2p::ConnectionEstablished>(se)) ++p->connections;
          if (p == &b) node->inbound().handle_swarm_event(*b.swarm, *se);
          continue;
        }
        auto& be = std::get<network::PellumBehaviourEvent>(*ev);
        if (p == &b) {
          node->inbound().handle_behaviour_event(*b.swarm, std::move(be));
        } else if (auto* g = std::get_if<network::GossipsubBehaviourEvent>(&be)) {
          if (auto* m = std::get_if<p2p::gossipsub::MessageEvent>(&g->event)) {
            p->received.push_back(m->message);
            p->swarm->report_validation_result(m->message_id, m->propagation_source,
                                               p2p::gossipsub::ValidationResult::ignore);
          }
        }
      }
    }
  }
  template <class F>
  bool until(F done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto end = Clock::now() + limit;
    while (!done() && Clock::now() < end) pump();
    return done();
  }
  bool c_has(const base::Bytes& data) {
    return std::any_of(c.received.begin(), c.received.end(), [&](const auto& m) { return m.data == data; });
  }
  // Publishes from A once A has a peer on the topic.
  void publish(const base::Bytes& data) {
    std::string topic(network::kBroadcastTopic);
    ASSERT_TRUE(until([&] { return a.swarm->publish(topic, data).has_value(); }));
  }

  asio::io_context io;
  Peer a, b, c;
  std::unique_ptr<PellumNode> node;
};

TEST_F(GossipValidation, GarbageStopsAtTheNodeWhileValidEnvelopesPassOn) {
  ASSERT_TRUE(until([&] { return a.listen && b.listen && c.listen; }));
  ASSERT_TRUE(a.swarm->dial(p2p::DialOpts::peer(b.swarm->local_peer_id(), {*b.listen})));
  ASSERT_TRUE(c.swarm->dial(p2p::DialOpts::peer(b.swarm->local_peer_id(), {*b.listen})));
  ASSERT_TRUE(until([&] { return a.connections >= 1 && c.connections >= 1 && b.connections >= 2; }));

  auto key = protocol::ed25519::SigningKey::from_seed({1, 4, 4});
  base::Bytes vk(key.public_key().begin(), key.public_key().end());
  base::Bytes beacon_payload = vk;
  beacon_payload.insert(beacon_payload.end(), vk.begin(), vk.end());
  auto beacon = *Envelope::build(MsgType::BEACON, key.public_key(), {}, 0, 1, {}, beacon_payload, key).to_cbor();
  // The first BEACON also waits for the meshes to form: B forwards only to
  // its mesh peers.
  publish(beacon);
  ASSERT_TRUE(until([&] { return c_has(beacon); })) << "a valid BEACON is carried on to C";

  struct Case {
    const char* name;
    base::Bytes data;
  };
  auto forged = Envelope::build(MsgType::ADVERTISE, key.public_key(), {}, 0, 5, {}, base::Bytes{1, 2, 3}, key);
  forged.signature[3] ^= 0x10;
  auto stale = Envelope::build(MsgType::ADVERTISE, key.public_key(), {}, 0, 6, {}, base::Bytes{4}, key);
  stale.timestamp -= 60'000'000;
  stale.sign(key);
  const std::vector<Case> refused = {
      {"not CBOR", base::Bytes{0xff, 0x00, 0x13, 0x37}},
      {"CBOR, not an envelope", base::Bytes{0xa1, 0x61, 0x61, 0x01}},
      {"forged signature", *forged.to_cbor()},
  };
  // Signed by its sender, so carried on, though B's clock refuses it for
  // itself: the next hop judges its own clock.
  auto stale_bytes = *stale.to_cbor();
  publish(stale_bytes);
  auto valid = *Envelope::build(MsgType::ADVERTISE, key.public_key(), {}, 0, 7, {}, base::Bytes{5, 6}, key).to_cbor();
  publish(valid);
  ASSERT_TRUE(until([&] { return c_has(valid); })) << "a valid envelope is carried on to C";
  EXPECT_TRUE(until([&] { return c_has(stale_bytes); })) << "a skewed but signed envelope is carried on to C";

  // What no node could take costs the relay that brought it: three invalid
  // deliveries take A past the graylist, and B hears nothing more from it.
  for (const auto& r : refused) publish(r.data);
  until([] { return false; }, std::chrono::seconds(1));
  auto after = *Envelope::build(MsgType::ADVERTISE, key.public_key(), {}, 0, 8, {}, base::Bytes{7}, key).to_cbor();
  publish(after);
  // B judges in arrival order; give stragglers a moment all the same.
  until([] { return false; }, std::chrono::seconds(1));
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(c_has(r.data));
  }
  EXPECT_FALSE(c_has(after)) << "B no longer hears A";
  EXPECT_EQ(node->envelope_logger().leaf_count(), 2u) << "B took the BEACON and the valid envelope only";
}

}  // namespace
}  // namespace node
