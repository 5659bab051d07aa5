// The node's handlers driven through a recording swarm: what gets published,
// queued, logged, answered and put on the inbox.
#include "core/node.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "base/log.hpp"
#include "core/gate.hpp"
#include "core/node_fixture.hpp"
#include "services/aggregator_blob_delivery.hpp"
#include "services/token_account.hpp"
#include "solana/public_key.hpp"

namespace node {
namespace {

namespace fs = std::filesystem;
using protocol::Envelope;
using protocol::MsgType;
using fixture::NodeTest;

// The envelopes here are built but not sent, so the test sees the counter alone. Building raises
// the counter first and then uses it, so the first envelope carries start + 1 and the counter's
// own value is the last nonce given out.
TEST_F(NodeTest, NoncesStartFromTheClockAndRiseByOne) {
  uint64_t before = batch::now_micros();
  config::Config s;
  s.log_dir = dir;
  PellumNode fresh(io.get_executor(), s, identity::AgentIdentity::from_seed({42}), {});
  // The counter is seeded at construction, so it cannot lie below a clock reading taken just
  // before it. Equality is allowed because both may fall in the same microsecond.
  EXPECT_GE(fresh.outbound().nonce_counter(), before);
  uint64_t start = fresh.outbound().nonce_counter();
  auto e1 = fresh.outbound().build_envelope(MsgType::ADVERTISE, {}, {}, {});
  auto e2 = fresh.outbound().build_envelope(MsgType::ADVERTISE, {}, {}, {});
  EXPECT_EQ(e1.nonce, start + 1);
  EXPECT_EQ(e2.nonce, start + 2);
  // The fixture's node was built earlier, in SetUp, from the same seed and so for the same agent.
  // Seeding from the clock lets a restarted agent go on above its earlier nonces without having
  // stored them.
  EXPECT_GT(e1.nonce, node->outbound().nonce_counter()) << "a later start numbers above an earlier one";
}

// Large DELIVER contents go to the aggregator's blob store only when the
// aggregator URL passed the node's check.
TEST_F(NodeTest, BlobStoreOnlyWithAUsableAggregator) {
  // make_node has already run check_url on the default configuration, so null here means that this
  // configuration yields no store, not that the check is still to come.
  EXPECT_EQ(node->api()->file_delivery, nullptr);
  const struct {
    std::string url;
    std::optional<std::string> base;
  } cases[] = {
      {"http://127.0.0.1:9//", "http://127.0.0.1:9"},
      {"http://localhost:9/agg", "http://localhost:9/agg"},
      {"http://agg.example", std::nullopt},  // plain http to a public host
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    config::Config s;
    s.log_dir = dir;
    s.aggregator_url = c.url;
    PellumNode n(io.get_executor(), s, identity::AgentIdentity::from_seed({42}), {});
    EXPECT_EQ(n.api()->file_delivery, nullptr) << "none before the check";
    // The store is created by this check and not by the constructor, so code that reads
    // file_delivery before the check has finished must expect null.
    test_support::run(io, n.aggregator().check_url());
    // A cast from null gives null, so one pointer covers both "no store" and "a store of another
    // type". The assertion below also guarantees that c.base holds a value wherever store is
    // dereferenced.
    const auto* store = dynamic_cast<const services::AggregatorBlobDelivery*>(n.api()->file_delivery.get());
    ASSERT_EQ(store != nullptr, c.base.has_value()) << c.url;
    if (store) {
      EXPECT_EQ(store->base_url(), *c.base);
      EXPECT_EQ(store->agent_id_hex(), base::to_hex(n.agent_id()));
    }
  }
}

TEST_F(NodeTest, DefaultNameIsTheAgentIdPrefix) {
  // Eight hex digits are the first four bytes of the agent id.
  EXPECT_EQ(node->agent_name(), base::to_hex(node->agent_id()).substr(0, 8));
}

// One configuration reaches the node and its API state: the same object, with
// the name filled in and nothing that counts as unset left in it.
TEST_F(NodeTest, NodeAndApiShareOneConfiguration) {
  config::Config s;
  s.log_dir = dir;
  // Empty texts count as unset: the secret should come out as no value at all, and the empty read
  // key should drop out of the list while "reader" stays.
  s.api_secret = "";
  s.api_read_keys = {"", "reader"};
  s.rpc_url = "https://api.devnet.solana.com";
  PellumNode n(io.get_executor(), s, identity::AgentIdentity::from_seed({42}), {});
  // This compares addresses, not contents. Both sides must see the one object in which the name
  // was filled in and the empty values were removed; a copy taken before that step would differ
  // from what the API reads.
  EXPECT_EQ(n.api()->config.get(), &n.config());
  EXPECT_EQ(n.api()->config->agent_name, base::to_hex(n.agent_id()).substr(0, 8));
  EXPECT_FALSE(n.config().api_secret);
  EXPECT_EQ(n.config().api_read_keys, std::vector<std::string>{"reader"});
  // The network is judged from the RPC URL, here a devnet host.
  EXPECT_FALSE(n.api()->rpc_is_mainnet);
  EXPECT_EQ(n.api()->exempt_agents_path, dir / "exempt_agents.json");

  config::Config named;
  named.agent_name = "alice";
  PellumNode m(io.get_executor(), named, identity::AgentIdentity::from_seed({42}), {});
  EXPECT_EQ(m.agent_name(), "alice");
  EXPECT_EQ(m.api()->config->agent_name, "alice");
  // log_dir was left unset on this configuration, so the default is the directory the test runs
  // in, unlike the other nodes here, which get the fixture's temporary directory.
  EXPECT_EQ(m.config().log_dir, fs::path("."));
}

// The exempt-agent set the API state holds: the file in the log directory
// first, then --exempt-agents; a file that is not an array of texts adds none.
TEST_F(NodeTest, ExemptAgentsFromTheFileThenTheCommandLine) {
  // An agent id is 32 bytes, so its text is 64 hex digits; a, b and c are hex digits themselves,
  // which makes these three texts valid ids.
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  const struct {
    std::string file;
    std::vector<std::string> configured;
    // A text that is no id ("xyz", "nothex", or one of 62 digits) is dropped by itself and its
    // neighbours stay, but an element that is no text, like the 5, discards the whole file: the
    // fourth case loses a and keeps just the configured b. An id named twice is held once.
    std::vector<std::string> expected;
  } cases[] = {
      {"[\"" + a + "\",\"" + b + "\"]", {}, {a, b}},
      {"[\"" + a + "\",\"xyz\"]", {c, "nothex", std::string(62, 'c'), c}, {a, c}},
      {"[\"" + a + "\"]", {a}, {a}},
      {"[\"" + a + "\",5]", {b}, {b}},
      {"not json", {}, {}},
  };
  fs::create_directories(dir);
  for (const auto& k : cases) {
    {
      // The inner block closes the stream, and so flushes it, before the node below reads the file
      // in its constructor. Truncating removes what the previous case wrote.
      std::ofstream f(dir / "exempt_agents.json", std::ios::trunc);
      ASSERT_TRUE(f);
      f << k.file;
    }
    config::Config s;
    s.log_dir = dir;
    s.exempt_agents = k.configured;
    PellumNode n(io.get_executor(), s, identity::AgentIdentity::from_seed({42}), {});
    std::vector<std::string> got;
    for (const auto& id : n.api()->exempt_agents->ids) got.push_back(base::to_hex(id));
    // Each expected list is in reading order and also ascending, so the comparison does not tell
    // which of the two orders the set keeps.
    EXPECT_EQ(got, k.expected) << k.file;
  }
  fs::remove(dir / "exempt_agents.json");
}

TEST_F(NodeTest, PublishedGossipIsLoggedAndCountedOnce) {
  auto r = send(MsgType::ADVERTISE, base::Bytes{'{', '}'});
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(swarm.published.size(), 1u);
  EXPECT_EQ(swarm.published[0].first, "/pellum/v1/broadcast");
  // Decoding the bytes handed to the swarm ties the reply to what really went out: the nonce and
  // payload hash told to the caller must be those of the published envelope.
  auto env = Envelope::from_cbor(swarm.published[0].second);
  ASSERT_TRUE(env);
  EXPECT_EQ(r->nonce, env->nonce);
  EXPECT_EQ(r->payload_hash, base::to_hex(env->payload_hash));
  EXPECT_EQ(node->envelope_logger().leaf_count(), 1u);
  // The log and the batch are separate records of the same envelope and must move together: one
  // leaf, one message.
  EXPECT_EQ(node->batch().message_count, 1u);
}

TEST_F(NodeTest, NoPeersQueuesUpToTwentyThenRefuses) {
  // Of the two publish refusals tried in these tests, InsufficientPeers leads to queueing;
  // Duplicate is answered as an error.
  swarm.publish_error = p2p::gossipsub::PublishError::InsufficientPeers;
  // A queued envelope is answered as a success, so a caller cannot tell from the reply alone
  // whether it has gone out yet.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(send(MsgType::ADVERTISE)) << i;
  EXPECT_EQ(node->outbound().pending_broadcasts().size(), 20u);
  // The 21st envelope is refused and the 20 that wait are kept. The different type shows that the
  // message names the dropped envelope, not one in the queue.
  auto dropped = send(MsgType::BOUNTY);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().to_string(), "pending broadcast queue full; BOUNTY dropped");
  EXPECT_EQ(dropped.error().kind(), api::OutboundErrc::queue_full);
  EXPECT_EQ(node->envelope_logger().leaf_count(), 0u) << "queued envelopes are not logged yet";

  // A peer joins: the queue is published in order, and logged as it goes.
  swarm.publish_error.reset();
  // Called directly here; in the running node a peer's subscription event leads to the same flush,
  // as AnySubscriptionFlushesTheQueuedBroadcasts shows.
  node->outbound().flush_pending_broadcasts(swarm);
  EXPECT_TRUE(node->outbound().pending_broadcasts().empty());
  ASSERT_EQ(swarm.published.size(), 20u);
  EXPECT_EQ(node->envelope_logger().leaf_count(), 20u);
  EXPECT_EQ(node->batch().message_count, 20u);
}

TEST_F(NodeTest, OtherPublishErrorsAreAnsweredAsErrors) {
  // This refusal would not be cured by waiting for a peer, so it reaches the caller instead of the
  // queue.
  swarm.publish_error = p2p::gossipsub::PublishError::Duplicate;
  auto r = send(MsgType::ADVERTISE);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "gossipsub publish: Duplicate");
  // The text gains a prefix on its way up, so the original kind is looked for at the root of the
  // error and not on its outer layer.
  EXPECT_EQ(r.error().root_kind(), p2p::gossipsub::PublishError::Duplicate) << "the refusal's kind is kept";
  // The swarm still refuses with Duplicate, so getting the decode error shows that a BROADCAST
  // payload is decoded before anything is published.
  auto bad = send(MsgType::BROADCAST, base::Bytes{0xff});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("BROADCAST payload decode: ")) << bad.error().to_string();
  EXPECT_EQ(bad.error().root_kind().category(), protocol::ProtocolError::category()) << "the decoder's kind is kept";
}

TEST_F(NodeTest, BilateralNeedsABoundPeer) {
  AgentId to{};
  to[0] = 9;
  // PROPOSE travels as a direct request, so it needs a peer id for the recipient. Without one it
  // is answered with no_peer at once and is not queued, unlike gossip that finds no mesh peer.
  auto r = send(MsgType::PROPOSE, {}, to);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "no known peer_id for agent " + base::to_hex(to));
  EXPECT_EQ(r.error().kind(), api::OutboundErrc::no_peer);
  auto peer = p2p::PeerId::random();
  node->peer_states().register_peer(to, peer);
  // The same send works once the binding exists. One request and one leaf in total also prove that
  // the failed attempt neither sent nor logged anything.
  ASSERT_TRUE(send(MsgType::PROPOSE, {}, to));
  ASSERT_EQ(swarm.requests.size(), 1u);
  EXPECT_EQ(swarm.requests[0].first, peer);
  EXPECT_EQ(node->envelope_logger().leaf_count(), 1u);
}

// A hosted agent's envelope, signed by the API, takes the node's own route:
// gossip on its type's topic, anything else to the recipient's bound peer,
// and the log and batch only once the peer-to-peer layer has it. Unlike the
// node's own, one that finds no mesh peer is not queued.
TEST_F(NodeTest, HostedEnvelopesTakeTheSameRouteAndAreRecordedOnceSent) {
  struct Case {
    const char* name;
    MsgType type;
    bool bound;  // the recipient's peer is known
    std::optional<p2p::gossipsub::PublishError> publish_error;
    // How many envelopes the swarm should have got by gossip and by request, and how many were
    // recorded. The last number is checked against both the log and the batch.
    size_t published, requests, logged;
  };
  const Case cases[] = {
      {"gossip", MsgType::ADVERTISE, false, std::nullopt, 1, 0, 1},
      {"gossip without mesh peers", MsgType::ADVERTISE, false, p2p::gossipsub::PublishError::InsufficientPeers, 0, 0, 0},
      {"bilateral to a bound peer", MsgType::PROPOSE, true, std::nullopt, 0, 1, 1},
      {"bilateral to no known peer", MsgType::PROPOSE, false, std::nullopt, 0, 0, 0},
  };
  auto hosted = protocol::ed25519::SigningKey::from_seed({77});
  AgentId to{};
  to[0] = 5;
  const auto peer = p2p::PeerId::random();
  for (const auto& c : cases) {
    // A new node and swarm for each case, with a log directory of their own, keep the counts
    // starting from zero; a shared node would carry leaves and bindings over into the next case.
    auto n = make_node(dir / c.name);
    fixture::RecordingSwarm s;
    s.publish_error = c.publish_error;
    if (c.bound) n->peer_states().register_peer(to, peer);
    // The envelope is signed with the hosted agent's key, not the node's. Just the PROPOSE cases
    // name a recipient, since gossip is routed by type.
    auto env = signed_by(hosted, c.type, base::Bytes{'{', '}'}, {}, c.type == MsgType::PROPOSE ? to : AgentId{});
    n->outbound().handle_hosted(s, env);
    EXPECT_EQ(s.published.size(), c.published) << c.name;
    ASSERT_EQ(s.requests.size(), c.requests) << c.name;
    if (c.requests) {
      EXPECT_EQ(s.requests[0].first, peer) << c.name;
    }
    EXPECT_EQ(n->envelope_logger().leaf_count(), c.logged) << c.name;
    EXPECT_EQ(n->batch().message_count, c.logged) << c.name;
    // This matters most for the case without mesh peers: the node's own ADVERTISE would wait
    // there, a hosted one is dropped.
    EXPECT_TRUE(n->outbound().pending_broadcasts().empty()) << c.name;
    if (c.logged) {
      // The leaf is the hash of the very bytes that were signed, so the node must pass the
      // envelope on unchanged and not rebuild it with its own nonce or key.
      EXPECT_EQ(n->envelope_logger().last_leaf(), protocol::hash::hash_merkle_leaf(*env.to_cbor())) << c.name;
    }
  }
}

TEST_F(NodeTest, OnlyTheNewestBeaconWaits) {
  swarm.publish_error = p2p::gossipsub::PublishError::InsufficientPeers;
  ASSERT_TRUE(send(MsgType::ADVERTISE));
  // Each new BEACON takes the place of the one still waiting: one ADVERTISE and three BEACONs
  // leave two entries, not four. Other types are untouched, so the ADVERTISE keeps its place in
  // front.
  for (int i = 0; i < 3; ++i) node->outbound().send_beacon(swarm);
  ASSERT_EQ(node->outbound().pending_broadcasts().size(), 2u);
  EXPECT_EQ(node->outbound().pending_broadcasts()[0].msg_type, MsgType::ADVERTISE);
  EXPECT_EQ(node->outbound().pending_broadcasts()[1].msg_type, MsgType::BEACON);
  // The counter holds the last nonce given out, so equality proves that the newest BEACON stayed
  // and the older ones went.
  EXPECT_EQ(node->outbound().pending_broadcasts()[1].nonce, node->outbound().nonce_counter());
}

// A sender never logs or counts its own BEACONs, whether one went out at once
// or waited for a mesh peer; the other envelopes that waited are logged and
// counted when they go out.
TEST_F(NodeTest, FlushedBeaconIsNeitherLoggedNorCounted) {
  // Published at once, this BEACON becomes published[0]. After the flush the ADVERTISE is
  // published[1] and the BEACON that waited is published[2], which is why the leaf is compared
  // with index 1.
  node->outbound().send_beacon(swarm);
  EXPECT_EQ(node->envelope_logger().leaf_count(), 0u);
  swarm.publish_error = p2p::gossipsub::PublishError::InsufficientPeers;
  ASSERT_TRUE(send(MsgType::ADVERTISE));
  node->outbound().send_beacon(swarm);
  ASSERT_EQ(node->outbound().pending_broadcasts().size(), 2u);
  swarm.publish_error.reset();
  node->outbound().flush_pending_broadcasts(swarm);
  EXPECT_TRUE(node->outbound().pending_broadcasts().empty());
  ASSERT_EQ(swarm.published.size(), 3u);
  ASSERT_EQ(node->envelope_logger().leaf_count(), 1u) << "the ADVERTISE only";
  EXPECT_EQ(node->envelope_logger().last_leaf(), protocol::hash::hash_merkle_leaf(swarm.published[1].second));
  EXPECT_EQ(node->batch().message_count, 1u);
}

TEST_F(NodeTest, BeaconPayloadTeachesAnotherNodeThisAgent) {
  node->outbound().send_beacon(swarm);
  ASSERT_EQ(swarm.published.size(), 1u);
  config::Config s;
  s.log_dir = dir / "other";
  // Another seed gives another agent, and its own log directory keeps the two nodes' logs apart.
  PellumNode other(io.get_executor(), s, identity::AgentIdentity::from_seed({43}), {});
  auto relay = p2p::PeerId::random();
  p2p::gossipsub::GossipMessage msg{relay, swarm.published[0].second, 1, "/pellum/v1/broadcast"};
  other.inbound().handle_pubsub_message(relay, msg);
  auto bound = other.peer_states().peer_id_for_agent(node->agent_id());
  ASSERT_TRUE(bound);
  // The peer id is derived from the agent id itself. Binding to whoever delivered the message
  // would send later direct requests to the relay.
  EXPECT_EQ(*bound, gate::peer_id_of_agent(node->agent_id())) << "bound to its own peer, not the relay";
  EXPECT_NE(*bound, relay);
  // An agent id is the agent's Ed25519 public key, so the key learned equals the id.
  EXPECT_EQ(other.peer_states().verifying_key(node->agent_id()), node->agent_id());
  // The receiver does log a BEACON, although its sender does not log it.
  EXPECT_EQ(other.envelope_logger().leaf_count(), 1u);
  // The same bytes again are a replay: nothing more is logged.
  other.inbound().handle_pubsub_message(relay, msg);
  EXPECT_EQ(other.envelope_logger().leaf_count(), 1u);
}

// A relay whose rate window is full may be the mesh peer that brings this
// node nearly everything: its copy is refused for the gossip layer to take
// the next relay's, not taken and lost.
TEST_F(NodeTest, ARelayOverItsRateWindowLeavesTheEnvelopeToTheNextRelay) {
  using p2p::gossipsub::ValidationResult;
  // The clock stands still, so the window cannot move on while the loop fills it, however slowly
  // the test runs.
  node->inbound().set_rate_clock([] { return InboundRateLimiter::Clock::time_point(std::chrono::hours(1)); });
  auto key = known_agent(7);
  const std::string topic(network::kBroadcastTopic);
  auto busy = p2p::PeerId::random(), next = p2p::PeerId::random();
  // signed_by gives each envelope a new nonce, so none is turned away as a replay and the rate
  // window is the one limit being reached.
  for (uint32_t i = 0; i < InboundRateLimiter::kMaxPerWindow; ++i)
    ASSERT_EQ(gossip(topic, signed_by(key, MsgType::ADVERTISE, {}), busy), ValidationResult::accept) << i;
  const size_t logged = node->envelope_logger().leaf_count();
  auto env = signed_by(key, MsgType::ADVERTISE, {});
  // The refused copy must leave no trace of its nonce. Were it noted as seen, the same envelope
  // from the next relay would count as a replay and be lost.
  EXPECT_EQ(gossip(topic, env, busy), ValidationResult::retry);
  EXPECT_EQ(node->envelope_logger().leaf_count(), logged) << "not taken over the window";
  EXPECT_EQ(gossip(topic, env, next), ValidationResult::accept);
  EXPECT_EQ(node->envelope_logger().leaf_count(), logged + 1) << "taken from the next relay";
}

TEST_F(NodeTest, BilateralRequestsAreAcknowledgedBeforeAnyCheck) {
  auto key = protocol::ed25519::SigningKey::from_seed({7});
  auto env = Envelope::build(MsgType::PROPOSE, key.public_key(), node->agent_id(), 0, 1, {}, base::Bytes(16, 0), key);
  auto good = *env.to_cbor();
  auto forged = good;
  // One flipped bit keeps the length but makes the envelope invalid.
  forged[forged.size() - 1] ^= 1;
  auto peer = p2p::PeerId::random();
  // In order: bytes that are no envelope, 70,000 bytes, the altered envelope, the valid one, and
  // the valid one again as a replay. All five get the same ACK, so an ACK tells the sender nothing
  // about acceptance.
  for (const auto& bytes : {base::Bytes{1, 2, 3}, base::Bytes(70000, 0), forged, good, good}) {
    node->inbound().handle_bilateral_request(swarm, peer, bytes, p2p::ResponseChannel{});
  }
  ASSERT_EQ(swarm.responses.size(), 5u);
  for (const auto& r : swarm.responses) EXPECT_EQ(r, (base::Bytes{'A', 'C', 'K'}));
  EXPECT_EQ(node->envelope_logger().leaf_count(), 1u) << "only the valid one, once";
  // A valid PROPOSE is also entered in the batch as a bid, and the replay must not add a second.
  EXPECT_EQ(node->batch().bids.size(), 1u);
}

TEST_F(NodeTest, EveryAddressMdnsFindsIsAddedAndDialled) {
  auto peer = p2p::PeerId::random();
  p2p::mdns::Discovered found;
  for (const char* a : {"/ip4/127.0.0.1/tcp/1", "/ip4/127.0.0.1/tcp/2", "/ip4/10.1.2.3/tcp/3"})
    found.peers.emplace_back(peer, *p2p::Multiaddr::parse(a));
  node->inbound().handle_behaviour_event(swarm, network::MdnsBehaviourEvent{found});
  ASSERT_EQ(swarm.addresses.size(), 3u);
  EXPECT_EQ(swarm.addresses[2].second.to_string(), "/ip4/10.1.2.3/tcp/3");
  // There is one dial for each address, not one for each peer, because some of the announced
  // addresses may be unreachable.
  ASSERT_EQ(swarm.dials.size(), 3u);
  for (const auto& d : swarm.dials) EXPECT_EQ(d.peer_id, peer);
  // Expiry takes nothing away and dials no one.
  node->inbound().handle_behaviour_event(swarm, network::MdnsBehaviourEvent{p2p::mdns::Expired{found.peers}});
  EXPECT_EQ(swarm.addresses.size(), 3u);
  EXPECT_EQ(swarm.dials.size(), 3u);
}

// The node's monotonic clock, moved by hand.
std::chrono::steady_clock::time_point g_now{};
// g_now outlives a single test, so each test that uses this clock sets it before the first event.
std::chrono::steady_clock::time_point fake_now() { return g_now; }

p2p::PingEvent ping(const p2p::PeerId& peer, std::chrono::milliseconds rtt) {
  return p2p::PingEvent{peer, p2p::ConnectionId{1}, std::chrono::steady_clock::duration(rtt)};
}

// Identify from a peer binds its agent id (its key) to its peer id.
p2p::IdentifyReceived identified(const p2p::Keypair& kp) {
  // The peer id below comes from the same key pair as this info, so the agent id and the peer id
  // belong together as they do for a real peer.
  p2p::IdentifyInfo info{kp.public_key(), "/pellum/identify/1.0.0", "pellum-node/0.1.0", {}, {}, {}, {}};
  info.listen_addrs.push_back(*p2p::Multiaddr::parse("/ip4/10.0.0.7/tcp/9000"));
  return p2p::IdentifyReceived{p2p::ConnectionId{1}, p2p::PeerId::from_public_key(kp.public_key()), info};
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(NodeTest, LatencyIsReportedForBoundPeersAtMostOnceAMinute) {
  base::log::init("pellum_node=debug", false);
  config::Config s;
  s.log_dir = dir;
  s.node_region = "eu-west";
  PellumNode regional(io.get_executor(), s, identity::AgentIdentity::from_seed({43}), std::vector<p2p::Multiaddr>{});
  regional.inbound().set_rate_clock(&fake_now);
  node->inbound().set_rate_clock(&fake_now);
  g_now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  auto kp = p2p::Keypair::generate();
  auto peer = p2p::PeerId::from_public_key(kp.public_key());
  // The expected line ends before the round-trip time, so the checks below can add the value of
  // each ping that should be reported.
  const std::string agent = base::to_hex(base::ByteView(*kp.public_key().as_ed25519()));
  const std::string line = "Latency: agent=" + agent + " region=eu-west rtt=";

  ::testing::internal::CaptureStdout();
  // Not bound yet: nothing.
  regional.inbound().handle_behaviour_event(swarm, network::PingBehaviourEvent{ping(peer, std::chrono::milliseconds(250))});
  // Identify binds it, without any BEACON; the next ping reports at once.
  regional.inbound().handle_behaviour_event(swarm, network::IdentifyBehaviourEvent{identified(kp)});
  // The node without a region learns the binding as well, so its silence later can come just from
  // the missing region.
  node->inbound().handle_behaviour_event(swarm, network::IdentifyBehaviourEvent{identified(kp)});
  regional.inbound().handle_behaviour_event(swarm, network::PingBehaviourEvent{ping(peer, std::chrono::milliseconds(250))});
  // 30 s on: too early; a failed ping changes nothing.
  g_now += std::chrono::seconds(30);
  // Early pings carry 10 ms, a value no expected line has. If one were reported, the total of two
  // latency lines would be exceeded.
  regional.inbound().handle_behaviour_event(swarm, network::PingBehaviourEvent{ping(peer, std::chrono::milliseconds(10))});
  regional.inbound().handle_behaviour_event(
      swarm, network::PingBehaviourEvent{p2p::PingEvent{peer, p2p::ConnectionId{1}, std::unexpected(base::Error("timeout"))}});
  // 59.9 s after the record: still too early; 61 s: the second record.
  g_now += std::chrono::milliseconds(29'900);
  // The minute runs from the last report, not from the last ping: 30 s + 29.9 s is still short of
  // it, and another 1.1 s makes 61 s.
  regional.inbound().handle_behaviour_event(swarm, network::PingBehaviourEvent{ping(peer, std::chrono::milliseconds(10))});
  g_now += std::chrono::milliseconds(1'100);
  regional.inbound().handle_behaviour_event(swarm, network::PingBehaviourEvent{ping(peer, std::chrono::milliseconds(1999))});
  // Without a region nothing is reported, bound or not.
  node->inbound().handle_behaviour_event(swarm, network::PingBehaviourEvent{ping(peer, std::chrono::milliseconds(250))});
  auto out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(count_of(out, "Latency: "), 2u) << out;
  EXPECT_EQ(count_of(out, line + "250ms"), 1u) << out;
  EXPECT_EQ(count_of(out, line + "1999ms"), 1u) << out;
  // Two, because both nodes received the Identify event.
  EXPECT_EQ(count_of(out, "Identify: mapping agent " + agent + " → peer " + peer.to_string()), 2u) << out;
  EXPECT_EQ(count_of(out, "Identified " + peer.to_string() + ": agent=\"pellum-node/0.1.0\""), 2u) << out;
  EXPECT_EQ(regional.peer_states().agent_id_for_peer(peer), kp.public_key().as_ed25519());
  // The announced listen address went to the Kademlia table.
  ASSERT_FALSE(swarm.addresses.empty());
  EXPECT_EQ(swarm.addresses.back().second.to_string(), "/ip4/10.0.0.7/tcp/9000");
}

TEST_F(NodeTest, AnySubscriptionFlushesTheQueuedBroadcasts) {
  swarm.publish_error = p2p::gossipsub::PublishError::InsufficientPeers;
  ASSERT_TRUE(send(MsgType::ADVERTISE));
  ASSERT_EQ(node->outbound().pending_broadcasts().size(), 1u);
  swarm.publish_error.reset();
  // Neither the peer nor the topic has anything to do with the queued ADVERTISE; the event is
  // taken as a sign that the mesh may now have someone to publish to.
  node->inbound().handle_behaviour_event(
      swarm, network::GossipsubBehaviourEvent{p2p::gossipsub::SubscribedEvent{p2p::PeerId::random(), "/pellum/v1/t/anything"}});
  EXPECT_TRUE(node->outbound().pending_broadcasts().empty());
  EXPECT_EQ(swarm.published.size(), 1u);
}

TEST_F(NodeTest, AnOutboundFailureIsWarnedOnceAndNotRetried) {
  base::log::init("pellum_node=info", false);
  auto peer = p2p::PeerId::random();
  ::testing::internal::CaptureStdout();
  node->inbound().handle_behaviour_event(
      swarm, network::RequestResponseBehaviourEvent{p2p::RequestResponseOutboundFailure{
                 peer, p2p::OutboundRequestId{7}, p2p::OutboundFailure{p2p::OutboundFailureKind::Timeout, std::nullopt}}});
  auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_of(out, "Bilateral outbound failure to " + peer.to_string() + ": "), 1u) << out;
  EXPECT_NE(out.find("WARN"), std::string::npos) << out;
  // The swarm records what it is handed, so an empty list shows that the failed request was not
  // sent again.
  EXPECT_TRUE(swarm.requests.empty());
  EXPECT_TRUE(swarm.responses.empty());
}

// The agent text is the peer's: its line shows a bounded, quoted prefix, so
// a long one does not fill the log and a line break cannot forge a line.
TEST_F(NodeTest, IdentifiedLinesQuoteABoundedPrefixOfTheAgent) {
  base::log::init("pellum_node=info", false);
  struct Case {
    std::string agent;
    // The text expected after the peer id. Beyond kMaxQuotedPeerText characters it is cut and the
    // full length is given, as in "... (7000 bytes)"; a line break is written as a backslash and
    // an n. The closing newline shows that nothing follows on the line.
    std::string shown;
  };
  const Case cases[] = {
      {"js-libp2p/2.0.0", "agent=\"js-libp2p/2.0.0\"\n"},
      {std::string(7000, 'a'), "agent=\"" + std::string(kMaxQuotedPeerText, 'a') + "\"... (7000 bytes)\n"},
      {"x\nINFO pellum_node: forged", "agent=\"x\\nINFO pellum_node: forged\"\n"},
  };
  for (const auto& c : cases) {
    auto kp = p2p::Keypair::generate();
    auto ev = identified(kp);
    ev.info.agent_version = c.agent;
    ::testing::internal::CaptureStdout();
    node->inbound().handle_behaviour_event(swarm, network::IdentifyBehaviourEvent{ev});
    auto out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_of(out, "Identified " + ev.peer_id.to_string() + ": " + c.shown), 1u) << out;
    EXPECT_LT(out.size(), 1024u) << out;
    // Line breaks are counted over the whole output, so an unescaped one in the agent text would
    // make three.
    EXPECT_EQ(count_of(out, "\n"), 2u) << out;  // this line and the mapping
  }
}

// A peer that fails one stream after another gets its first failure told,
// and then a line a minute that counts the rest; another peer is told apart.
TEST_F(NodeTest, InboundFailuresAreWarnedOncePerPeerAndMinute) {
  base::log::init("pellum_node=info", false);
  node->inbound().set_rate_clock(&fake_now);
  g_now = std::chrono::steady_clock::time_point(std::chrono::hours(2));
  auto flooder = p2p::PeerId::random();
  auto other = p2p::PeerId::random();
  auto fail = [&](const p2p::PeerId& peer, uint64_t id) {
    node->inbound().handle_behaviour_event(
        swarm, network::RequestResponseBehaviourEvent{p2p::RequestResponseInboundFailure{
                   peer, p2p::ConnectionId{1}, p2p::InboundRequestId{id},
                   p2p::InboundFailure{p2p::InboundFailureKind::Timeout, std::nullopt}}});
  };
  ::testing::internal::CaptureStdout();
  // All 1600 failures come at the same instant: the first is logged and 1599 are held back.
  for (uint64_t i = 0; i < 1600; ++i) fail(flooder, i);
  // The limit is kept for each peer, so this one is logged although the flooder's minute is still
  // running.
  fail(other, 1);
  g_now += std::chrono::seconds(61);
  // This is the 1601st failure. Its line counts itself and the 1599 held back, which gives 1600;
  // the first was told already.
  fail(flooder, 1600);
  auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_of(out, "Bilateral inbound failure from " + flooder.to_string() + ": "), 2u) << out;
  EXPECT_EQ(count_of(out, "(1600 failure(s) from this peer in the last 61 s)"), 1u) << out;
  EXPECT_EQ(count_of(out, "Bilateral inbound failure from " + other.to_string() + ": "), 1u) << out;
}

TEST_F(NodeTest, HolePunchingOutcomesAreLogged) {
  base::log::init("pellum_node=debug", false);
  auto peer = p2p::PeerId::random();
  ::testing::internal::CaptureStdout();
  // A DcutrEvent carries either the direct connection's id or an error, and the two are logged
  // with different wording. The debug filter lets the failure line through whichever level it has.
  node->inbound().handle_behaviour_event(swarm, network::DcutrBehaviourEvent{p2p::DcutrEvent{peer, p2p::ConnectionId{3}}});
  node->inbound().handle_behaviour_event(
      swarm, network::DcutrBehaviourEvent{p2p::DcutrEvent{peer, std::unexpected(base::Error("no direct connection"))}});
  auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("INFO pellum_node::node: dcutr: direct connection established with " + peer.to_string()),
            std::string::npos) << out;
  EXPECT_NE(out.find("dcutr: upgrade failed with " + peer.to_string() + ": no direct connection"), std::string::npos)
      << out;
}

TEST_F(NodeTest, AutonatStatusChangesAreLoggedAndProbesAreNot) {
  auto reached = *p2p::Multiaddr::parse("/ip4/1.2.3.4/tcp/4001");
  base::log::init("pellum_node=info", false);
  ::testing::internal::CaptureStdout();
  node->inbound().handle_behaviour_event(
      swarm, network::AutonatBehaviourEvent{p2p::AutonatStatusChanged{p2p::NatStatus::unknown(),
                                                                      p2p::NatStatus::public_at(reached)}});
  node->inbound().handle_behaviour_event(
      swarm, network::AutonatBehaviourEvent{p2p::AutonatStatusChanged{p2p::NatStatus::public_at(reached),
                                                                      p2p::NatStatus::private_()}});
  node->inbound().handle_behaviour_event(swarm, network::AutonatBehaviourEvent{p2p::AutonatOutboundProbe{std::nullopt, reached}});
  node->inbound().handle_behaviour_event(swarm,
                               network::AutonatBehaviourEvent{p2p::AutonatInboundProbe{p2p::PeerId::random(), reached}});
  auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("AutoNAT status: Unknown → Public(/ip4/1.2.3.4/tcp/4001)"), std::string::npos) << out;
  EXPECT_NE(out.find("AutoNAT status: Public(/ip4/1.2.3.4/tcp/4001) → Private"), std::string::npos) << out;
  // Two line breaks, one for each status change, show that the two probes wrote nothing at the
  // info level used here.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

TEST(NodeConstruction, PayGateOnlyWithAValidRecipientWallet) {
  // Any 32 bytes have a base58 form, so a made-up key is enough for the recipient to parse.
  const std::string wallet = solana::PublicKey(std::array<uint8_t, 32>{9}).to_base58();
  const struct {
    std::string name;
    bool enabled;
    std::optional<std::string> recipient;
    std::string rpc_url;
    bool gate;
    // The mint expected for the network that the RPC URL points to. The word devnet may stand
    // anywhere in the URL, as in the path of the last case. It is not read when no gate is
    // expected.
    solana::PublicKey mint;
  } cases[] = {
      {"off", false, wallet, "https://api.mainnet-beta.solana.com", false, {}},
      {"no recipient", true, std::nullopt, "https://api.mainnet-beta.solana.com", false, {}},
      {"recipient not a key", true, "not-a-key", "https://api.mainnet-beta.solana.com", false, {}},
      {"mainnet", true, wallet, "https://api.mainnet-beta.solana.com", true, services::kMainnetUsdcMint},
      {"devnet in the path", true, wallet, "https://rpc.example/devnet", true, services::kDevnetUsdcMint},
  };
  for (const auto& c : cases) {
    // Declared before the node, the context is destroyed after it, so the node's executor stays
    // valid through the node's destructor.
    boost::asio::io_context io;
    const fs::path dir = fs::temp_directory_path() / fmt::format("core-node-mpp-{}", ::getpid());
    config::Config s;
    s.log_dir = dir;
    s.rpc_url = c.rpc_url;
    s.mpp_enabled = c.enabled;
    s.mpp_recipient = c.recipient;
    s.mpp_fee_usdc = 2.5;
    PellumNode node(io.get_executor(), s, identity::AgentIdentity::from_seed({42}), {});
    const auto& gate = node.api()->mpp_gate;
    // A missing or unreadable recipient does not stop the node from being built; it just runs
    // without a gate, even with mpp_enabled set.
    ASSERT_EQ(gate != nullptr, c.gate) << c.name;
    if (!gate) continue;
    EXPECT_EQ(gate->mint, c.mint) << c.name;
    // Payment goes to the wallet's associated token account, not to the wallet address. That
    // account depends on the mint too, so the same wallet gives different recipients on mainnet
    // and devnet.
    EXPECT_EQ(gate->recipient, services::derive_ata(*solana::PublicKey::from_base58(wallet), c.mint)) << c.name;
    // USDC has six decimals, so a fee of 2.5 becomes 2,500,000 base units.
    EXPECT_EQ(gate->amount, 2500000u) << c.name;
  }
}

}  // namespace
}  // namespace node
