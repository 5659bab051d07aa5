// A node driven through a recording swarm, for the node's handler tests:
// what it publishes, queues, logs, answers and puts on the inbox.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/run_coroutine.hpp"
#include "core/node.hpp"

namespace node::fixture {

namespace fs = std::filesystem;

// A swarm whose publish answers what the case needs and that records what
// the node handed it.
class RecordingSwarm : public network::PellumSwarm {
 public:
  const p2p::PeerId& local_peer_id() const override { return self; }
  base::Result<bool> subscribe(const std::string& topic) override {
    subscribed.push_back(topic);
    return true;
  }
  base::Status publish(const std::string& topic, base::ByteView data) override {
    if (publish_error) {
      return base::fail(base::Error(std::string(p2p::gossipsub::name_of(*publish_error))).with_kind(*publish_error));
    }
    published.emplace_back(topic, base::Bytes(data.begin(), data.end()));
    return {};
  }
  void send_request(const p2p::PeerId& peer, base::Bytes request) override { requests.emplace_back(peer, request); }
  bool send_response(p2p::ResponseChannel, base::Bytes response) override {
    responses.push_back(response);
    return true;
  }
  std::expected<void, p2p::DialError> dial(p2p::DialOpts opts) override {
    dials.push_back(std::move(opts));
    return {};
  }
  size_t num_connected_peers() const override { return 0; }
  void add_address(const p2p::PeerId& peer, const p2p::Multiaddr& addr) override { addresses.emplace_back(peer, addr); }
  base::Status listen_on(const p2p::Multiaddr&) override { return {}; }
  std::optional<network::MeshEvent> try_next_event() override { return std::nullopt; }
  void set_event_listener(std::function<void()>) override {}

  p2p::PeerId self = p2p::PeerId::random();
  // The refusal publish answers with, as the gossip layer words it.
  std::optional<p2p::gossipsub::PublishError> publish_error;
  std::vector<std::pair<std::string, base::Bytes>> published;
  std::vector<std::pair<p2p::PeerId, base::Bytes>> requests;
  std::vector<base::Bytes> responses;
  std::vector<std::string> subscribed;
  std::vector<p2p::DialOpts> dials;
  std::vector<std::pair<p2p::PeerId, p2p::Multiaddr>> addresses;
};

// The wall clock the node's epoch work reads, moved by hand.
inline uint64_t g_wall_micros = 0;
inline uint64_t fake_wall_clock() { return g_wall_micros; }
inline constexpr uint64_t kMicrosPerEpoch = 86400ull * 1'000'000;

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / fmt::format("core-node-{}-{}", ::getpid(),
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    node = make_node(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::unique_ptr<PellumNode> make_node(const fs::path& log_dir, config::Config s = {}) {
    const uint8_t seed = 42;
    s.log_dir = log_dir;
    auto n = std::make_unique<PellumNode>(io.get_executor(), s, identity::AgentIdentity::from_seed({seed}),
                                          std::vector<p2p::Multiaddr>{});
    test_support::run(io, n->aggregator().check_url());
    return n;
  }

  // Sends one request through handle_outbound and returns the reply.
  api::OutboundReply send(protocol::MsgType t, base::Bytes payload = {}, AgentId recipient = {},
                          ConversationId conv = {}) {
    auto [tx, rx] = api::make_oneshot<api::OutboundReply>(io.get_executor());
    node->outbound().handle_outbound(swarm, api::OutboundRequest{t, recipient, conv, std::move(payload), std::move(tx)});
    std::optional<api::OutboundReply> out;
    boost::asio::co_spawn(
        io, [&, r = std::move(rx)]() mutable -> boost::asio::awaitable<void> { out = co_await r.receive(); },
        boost::asio::detached);
    // The API state's housekeeping task keeps the context busy forever; run
    // only until the reply is in.
    for (int i = 0; i < 1000 && !out; ++i) io.run_one_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(out.has_value());
    return out.value_or(std::unexpected(base::Error("no reply")));
  }

  // Runs what the node handed to the executor (posted work), briefly, and
  // waits (at most 5 s) for what it handed to the API's blocking pool.
  void run_posted() {
    for (int i = 0; i < 20; ++i) io.poll();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (node && node->api()->blocking->pending() > 0 && std::chrono::steady_clock::now() < end)
      io.run_one_for(std::chrono::milliseconds(1));
  }
  // Runs the node's tasks until `done` holds or 10 s have passed.
  template <class F>
  bool run_until(F done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < end) io.run_one_for(std::chrono::milliseconds(10));
    return done();
  }

  // An agent whose key the node already knows, as after its BEACON.
  protocol::ed25519::SigningKey known_agent(uint8_t seed) {
    auto key = protocol::ed25519::SigningKey::from_seed({seed});
    node->peer_states().set_verifying_key(key.public_key(), key.public_key());
    return key;
  }

  // An envelope signed by `key` with the next nonce of that key.
  protocol::Envelope signed_by(const protocol::ed25519::SigningKey& key, protocol::MsgType t, base::Bytes payload,
                               ConversationId conv = {}, AgentId recipient = {}) {
    return protocol::Envelope::build(t, key.public_key(), recipient, 0, ++nonces[key.public_key()], conv,
                                     std::move(payload), key);
  }

  // Delivers an envelope by gossip on `topic`, relayed by `relay`.
  p2p::gossipsub::ValidationResult gossip(const std::string& topic, const protocol::Envelope& env,
                                          const p2p::PeerId& relay = p2p::PeerId::random()) {
    p2p::gossipsub::GossipMessage msg{relay, *env.to_cbor(), ++seqno, topic};
    return node->inbound().handle_pubsub_message(relay, msg);
  }

  // Delivers an envelope as a bilateral request.
  void bilateral(const protocol::Envelope& env) {
    node->inbound().handle_bilateral_request(swarm, p2p::PeerId::random(), *env.to_cbor(), p2p::ResponseChannel{});
  }

  boost::asio::io_context io;
  fs::path dir;
  RecordingSwarm swarm;
  std::unique_ptr<PellumNode> node;
  std::map<AgentId, uint64_t> nonces;
  uint64_t seqno = 0;
};

}  // namespace node::fixture
