// The node's pushes to a fake aggregator and a fake webhook receiver on
// 127.0.0.1: records and webhook bodies as the receivers read them, the
// bearer headers, the heartbeat's signature, the webhook's type filter, the
// warnings, and receivers that never answer.
#include "core/aggregator_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <nlohmann/json.hpp>

#include "support/run_coroutine.hpp"
#include "base/base64.hpp"
#include "core/app_webhook.hpp"
#include "core/node.hpp"
#include "http/fake_server.hpp"

namespace node {
namespace {

namespace asio = boost::asio;
using http_test::FakeServer;
using http_test::reply;
using http_test::Seen;
using protocol::Envelope;
using protocol::MsgType;
using namespace std::chrono_literals;

// Most cases here drive a PellumNode, or the heartbeat coroutine by itself, on the fixture's
// io_context and compare what the fake servers collected with exact text. In the node tests feed()
// signs an envelope as kPeer and hands it straight to the inbound handler; until() or settle()
// then runs the io_context so that the queued pushes go out. Tests that read the log create a
// CapturedLog before the node and take its text once the node is gone. Two AppWebhook tests call
// the body and filter code directly, with no server.
const protocol::ed25519::SigningKey kPeer = protocol::ed25519::SigningKey::from_seed({9, 1});
const std::string kPeerHex = base::to_hex(kPeer.public_key());

// Keeps what the node logs while it lives.
class CapturedLog {
 public:
  // At the error level that take() sets, the WARN lines the tests search for would be filtered
  // out, so the level goes up before the capture starts. GoogleTest allows one stdout capture at a
  // time, so two of these must not overlap.
  CapturedLog() {
    base::log::init("pellum_node=info", false);
    ::testing::internal::CaptureStdout();
  }
  // Call this once per object: it ends the capture and hands stdout back. It also drops the log to
  // errors for the tests that follow.
  std::string take() {
    std::string out = ::testing::internal::GetCapturedStdout();
    base::log::init("pellum_node=error,libp2p=error", false);
    return out;
  }
};

// Nodes made here run on io, so they must be destroyed before the fixture is; as locals of a test
// body they are.
class PushTest : public ::testing::Test {
 protected:
  // Runs after the test body's locals are gone, so no node still uses the directory. A directory
  // that was not created is no error for remove_all.
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The config is taken by value, so the changed log_dir stays out of the caller's copy. The
  // identity comes from a fixed seed and differs from kPeer, so fed envelopes come from another
  // agent.
  std::unique_ptr<PellumNode> make_node(config::Config s) {
    s.log_dir = dir;
    auto n = std::make_unique<PellumNode>(io.get_executor(), std::move(s), identity::AgentIdentity::from_seed({5}),
                                          std::vector<p2p::Multiaddr>{});
    // The URL check is a coroutine. It is run to its end here because tests read url() and feed
    // envelopes as soon as they have the node.
    test_support::run(io, n->aggregator().check_url());
    return n;
  }
  // One gossip envelope from kPeer, through a relay of its own so that no
  // rate window fills.
  void feed(PellumNode& n, MsgType type, base::Bytes payload, std::string_view topic = network::kBroadcastTopic,
            ConversationId conv = {}) {
    // A fresh nonce keeps envelopes with equal payloads distinct, such as the 400 bids of the
    // silent receivers test. Slot 77 is the envelope's own: the webhook body repeats it, while the
    // aggregator's records here show slot 0.
    auto env = Envelope::build(type, kPeer.public_key(), {}, 77, ++nonce, conv, std::move(payload), kPeer);
    auto relay = p2p::PeerId::random();
    // A direct call, not awaited: it returns before the pushes are through, and they proceed when
    // until() or settle() runs io.
    n.inbound().handle_pubsub_message(relay, {relay, *env.to_cbor(), 1, std::string(topic)});
  }
  base::Bytes beacon(std::string name) {
    return protocol::BeaconPayload{kPeer.public_key(), kPeer.public_key(), std::move(name)}.encode();
  }
  template <class F>
  bool until(F done, std::chrono::milliseconds limit = 10s) {
    // The condition is checked between handlers, with waits of at most 10 ms. It is asked once
    // more at the end, so one that turns true right at the deadline still counts.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) io.run_one_for(10ms);
    return done();
  }
  // Runs the node's tasks for a while, for cases that expect nothing.
  void settle(std::chrono::milliseconds d = 300ms) {
    // Unlike until(), this does not return early, so a push that should not happen has the whole
    // time to show up.
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) io.run_one_for(10ms);
  }

  asio::io_context io;
  // The process id and test name keep tests that run at the same time out of each other's
  // directory.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              fmt::format("core-push-{}-{}", ::getpid(),
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Raised before use, so the first envelope of a test carries 1.
  uint64_t nonce = 0;
};

// ---------------------------------------------------------------- records

TEST_F(PushTest, RecordsReachTheAggregatorWithTheBearer) {
  FakeServer agg([](const Seen&) { return reply(200, "{}"); });
  config::Config s;
  // The base ends in a slash and has a path of its own, which shows that joining it with the
  // ingest path neither doubles the slash nor loses "/agg".
  s.aggregator_url = agg.url("/agg/");
  s.aggregator_secret = "s3cret";
  auto n = make_node(s);
  ASSERT_EQ(n->aggregator().url(), agg.url("/agg/"));
  feed(*n, MsgType::BEACON, beacon("peer-one"));
  ConversationId conv;
  conv.fill(0xab);
  // The record expected below has the conversation id but nothing of the bid's eight bytes.
  feed(*n, MsgType::NOTARIZE_BID, base::Bytes(8, 1), network::kNotaryTopic, conv);
  ASSERT_TRUE(until([&] { return agg.seen().size() == 2; }));

  std::vector<std::string> want = {
      R"({"msg_type":"BEACON","name":"peer-one","sender":")" + kPeerHex + R"(","slot":0})",
      R"({"conversation_id":"abababababababababababababababab","msg_type":"NOTARIZE_BID","sender":")" + kPeerHex +
          R"(","slot":0})",
  };
  std::vector<std::string> got;
  for (const auto& r : agg.seen()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/agg/ingest/envelope") << "the base's path, one slash";
    EXPECT_EQ(r.header("Authorization"), "Bearer s3cret");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    got.push_back(r.body);
  }
  // Sorting both lists keeps the test independent of the order in which the two posts arrive.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(PushTest, StatusesAreNotLookedAtAndFailuresAreWarned) {
  FakeServer agg([](const Seen&) { return reply(500, "no"); });
  CapturedLog log;
  {
    config::Config s;
    s.aggregator_url = agg.url("/");
    auto n = make_node(s);
    feed(*n, MsgType::BEACON, beacon("peer-one"));
    ASSERT_TRUE(until([&] { return agg.seen().size() == 1; }));
    EXPECT_FALSE(agg.seen()[0].has("Authorization")) << "no secret, no bearer";
    // The server has seen the request, but the node must still read the 500 before it is
    // destroyed; otherwise a warning about it could be missed.
    settle(100ms);
  }
  uint16_t dead_port;
  {
    // Port 0 lets the system choose a free port. The acceptor closes at the end of the block, so a
    // later connect to that port finds no listener.
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    dead_port = a.local_endpoint().port();
  }
  {
    nonce = 0;
    config::Config s;
    s.aggregator_url = fmt::format("http://127.0.0.1:{}/", dead_port);
    s.aggregator_secret = "never-logged";
    auto n = make_node(s);
    feed(*n, MsgType::BEACON, beacon("peer-one"));
    settle();
  }
  std::string out = log.take();
  // The 500 is not looked at: no line names it (as a status, not as part of
  // a port or a time of the log).
  EXPECT_FALSE(std::regex_search(out, std::regex(R"((HTTP|status) 500\b)"))) << out;
  // The search stops after the colon because the port differs from run to run.
  EXPECT_NE(out.find("WARN pellum_node::node: Aggregator push failed: connect to 127.0.0.1:"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("never-logged"), std::string::npos) << "the secret never reaches the log";
}

TEST_F(PushTest, WithoutAnAggregatorNothingIsSent) {
  FakeServer agg([](const Seen&) { return reply(200, "{}"); });
  // Refused by the check: a public name over plain http.
  config::Config s;
  s.aggregator_url = "http://aggregator.invalid/";
  auto n = make_node(s);
  // A refused URL leaves url() empty, yet the node is still built and still takes gossip.
  EXPECT_FALSE(n->aggregator().url());
  feed(*n, MsgType::BEACON, beacon("peer-one"));
  settle();
  EXPECT_EQ(agg.accepted(), 0);
}

// What gossip handling records, by topic and type, as the aggregator reads it.
TEST_F(PushTest, GossipRecordsByTopicAndType) {
  FakeServer agg([](const Seen&) { return reply(200, "{}"); });
  config::Config s;
  s.aggregator_url = agg.url("/");
  auto n = make_node(s);
  feed(*n, MsgType::BEACON, beacon("peer-one"));
  protocol::BroadcastPayload bp;
  bp.topic = "weather";
  bp.title = "Rain";
  bp.format = "text";
  bp.content = base::Bytes{'h', 't', 't', 'p', ':', '/', '/'};
  // A topic path with nothing after its last slash still gives a record, with an empty topic_slug.
  feed(*n, MsgType::BROADCAST, bp.encode(), "/pellum/v1/t/");
  feed(*n, MsgType::BROADCAST, bp.encode(), "/pellum/v1/t/weather");
  feed(*n, MsgType::BROADCAST, base::Bytes{0xff}, "/pellum/v1/t/weather");  // does not decode
  feed(*n, MsgType::BROADCAST, bp.encode(), network::kBroadcastTopic);      // not a named topic
  auto json = [](std::string_view t) { return base::Bytes(t.begin(), t.end()); };
  feed(*n, MsgType::BOUNTY, json(R"({"required_capability":"ocr","max_budget_usd":2,"conversation_id":"c9"})"));
  // A budget of zero is no offer, so no record follows.
  feed(*n, MsgType::BOUNTY, json(R"({"required_capability":"ocr","max_budget_usd":0})"));
  // 9000 is above the limit and is recorded as 5000.
  feed(*n, MsgType::ADVERTISE, json(R"({"capabilities":["ocr"],"downpayment_bps":9000})"));
  // No capability, geo or token address: nothing worth a record.
  feed(*n, MsgType::ADVERTISE, json(R"({"capabilities":[]})"));
  feed(*n, MsgType::NOTARIZE_BID, base::Bytes(8, 1), network::kBroadcastTopic);  // a bid off the notary topic
  feed(*n, MsgType::BOUNTY, json(R"({"required_capability":"ocr","max_budget_usd":2})"), network::kNotaryTopic);
  // Five records are due: one beacon, two broadcasts, one bounty and one advertisement. The
  // settle() after this gives a wrong sixth time to arrive before the final count.
  ASSERT_TRUE(until([&] { return agg.seen().size() >= 5; }));
  settle(200ms);

  std::map<std::string, std::vector<nlohmann::json>> by_type;
  for (const auto& r : agg.seen()) {
    auto rec = nlohmann::json::parse(r.body);
    by_type[rec["msg_type"]].push_back(rec);
  }
  EXPECT_EQ(by_type["BEACON"].size(), 1u);
  ASSERT_EQ(by_type["BROADCAST"].size(), 2u);
  std::set<std::string> slugs;
  for (const auto& rec : by_type["BROADCAST"]) {
    slugs.insert(rec["topic_slug"].get<std::string>());
    EXPECT_EQ(rec["content_url"], "http://");
    EXPECT_EQ(rec["topic"], "weather");
    EXPECT_EQ(rec["sender"], kPeerHex);
  }
  EXPECT_EQ(slugs, (std::set<std::string>{"", "weather"}));
  ASSERT_EQ(by_type["BOUNTY"].size(), 1u);
  EXPECT_EQ(by_type["BOUNTY"][0]["conversation_id"], "c9") << "the payload's text, not the envelope's id";
  EXPECT_EQ(by_type["BOUNTY"][0]["max_budget_usd"], 2.0);
  ASSERT_EQ(by_type["ADVERTISE"].size(), 1u);
  EXPECT_EQ(by_type["ADVERTISE"][0]["downpayment_bps"], 5000);
  EXPECT_TRUE(by_type["NOTARIZE_BID"].empty());
  // The bid fed on the broadcast topic is neither recorded nor kept as a candidate.
  EXPECT_TRUE(n->notary_candidates().empty());
  EXPECT_EQ(agg.seen().size(), 5u);
}

// ---------------------------------------------------------------- heartbeat

TEST_F(PushTest, HeartbeatIsSignedAndRepeatsWhateverTheAnswer) {
  FakeServer agg([](const Seen&) { return reply(500, "down"); });
  auto key = std::make_shared<const protocol::ed25519::SigningKey>(protocol::ed25519::SigningKey::from_seed({4}));
  HostingHeartbeat hb;
  hb.base = agg.url("/");
  hb.secret = "hb-secret";
  hb.node_id = base::to_hex(key->public_key());
  hb.name = "host-a";
  hb.fee_bps = 250;
  hb.key = key;
  // Short, so that the second heartbeat comes well within the limit of until().
  hb.interval = 100ms;
  asio::co_spawn(io, run_hosting_heartbeat(hb, std::make_shared<http::Client>(io.get_executor())), asio::detached);
  ASSERT_TRUE(until([&] { return agg.seen().size() >= 2; })) << "a 500 is followed by the next heartbeat";

  // One expected body serves for all heartbeats, as nothing in it changes between them. api_url is
  // written as an empty string although the test sets none.
  const std::string body = R"({"api_url":"","fee_bps":250,"name":"host-a","node_id":")" + hb.node_id + R"("})";
  for (const auto& r : agg.seen()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/hosting/register");
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.header("Authorization"), "Bearer hb-secret");
    EXPECT_FALSE(r.has("Content-Type"));
    auto sig = base::from_hex(r.header("X-Signature"));
    // The size is checked first because the copy below has no bound of its own.
    ASSERT_TRUE(sig && sig->size() == 64) << r.header("X-Signature");
    protocol::ed25519::Signature s;
    std::copy(sig->begin(), sig->end(), s.begin());
    // The signature covers the body text exactly as sent, so a change of key order or spacing
    // after signing would break it.
    EXPECT_TRUE(protocol::ed25519::verify(key->public_key(), base::as_bytes(body), s));
  }
}

TEST_F(PushTest, HeartbeatWithAnUnwritableBodyEnds) {
  FakeServer agg([](const Seen&) { return reply(200, ""); });
  HostingHeartbeat hb;
  hb.base = agg.url("/");
  // The byte 0xff is not valid UTF-8, so the body cannot be written as JSON.
  hb.name = "bad\xff";
  hb.key = std::make_shared<const protocol::ed25519::SigningKey>(protocol::ed25519::SigningKey::from_seed({4}));
  hb.interval = 10ms;
  CapturedLog log;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await run_hosting_heartbeat(hb, std::make_shared<http::Client>(io.get_executor()));
        // Reached on a normal return alone: an exception would skip this line and detached would
        // discard it, leaving the test to fail on its time limit.
        ended = true;
      },
      asio::detached);
  EXPECT_TRUE(until([&] { return ended; }));
  std::string out = log.take();
  EXPECT_NE(out.find("ERROR pellum_node::node: Failed to serialize hosting heartbeat body: "), std::string::npos)
      << out;
  // The heartbeat gave up before it opened a connection.
  EXPECT_EQ(agg.accepted(), 0);
}

// ---------------------------------------------------------------- webhook

TEST(AppWebhook, BodyKeysAndValues) {
  Envelope env;
  env.msg_type = MsgType::NOTARIZE_BID;
  // Repeated bytes make the hex easy to predict: 32 bytes of 0x11 give 64 ones, and the 16 bytes
  // of the conversation id give 32 threes.
  env.sender.fill(0x11);
  env.recipient.fill(0x22);
  env.conversation_id.fill(0x33);
  // The largest uint64_t, which would come out as -1 or rounded if it passed through a signed or
  // floating type.
  env.nonce = 18446744073709551615ull;
  env.slot = 12;
  env.timestamp = 1700000000123456;
  env.payload = {1, 2, 3, 4};
  EXPECT_EQ(webhook_body(env), R"({"conversation_id":")" + std::string(32, '3') +
                                   R"(","msg_type":"NotarizeBid","nonce":18446744073709551615,"payload_b64":"AQIDBA==",)"
                                   R"("recipient":")" + std::string(64, '2') + R"(","sender":")" +
                                   std::string(64, '1') + R"(","slot":12,"timestamp":1700000000123456})");
  // An empty payload keeps its key, with an empty string as value.
  env.payload.clear();
  EXPECT_NE(webhook_body(env).find(R"("payload_b64":"")"), std::string::npos);
}

// An empty filter selects every type. Otherwise an entry has to match a whole name, in either
// spelling and without regard to case, so "BID" does not select NOTARIZE_BID.
TEST(AppWebhook, TypeFilter) {
  struct Case {
    std::vector<std::string> filter;
    MsgType type;
    bool selected;
  };
  const std::vector<Case> cases = {
      {{}, MsgType::BEACON, true},
      {{}, MsgType::BROADCAST, true},
      {{"PROPOSE", "DELIVER", "FEEDBACK"}, MsgType::NOTARIZE_BID, false},
      {{"PROPOSE", "DELIVER", "FEEDBACK"}, MsgType::DELIVER, true},
      {{"propose"}, MsgType::PROPOSE, true},
      {{"Propose"}, MsgType::PROPOSE, true},
      {{"notarizebid"}, MsgType::NOTARIZE_BID, true},
      {{"NotarizeBid"}, MsgType::NOTARIZE_BID, true},
      // The name logs and records show selects it too.
      {{"NOTARIZE_BID"}, MsgType::NOTARIZE_BID, true},
      {{"notarize_assign"}, MsgType::NOTARIZE_ASSIGN, true},
      {{"NOTARIZE_BID"}, MsgType::NOTARIZE_ASSIGN, false},
      {{"BID"}, MsgType::NOTARIZE_BID, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} / {}", fmt::join(c.filter, ","), protocol::display_name(c.type)));
    EXPECT_EQ(WebhookTypes(c.filter).selects(c.type), c.selected);
  }
}

TEST_F(PushTest, WebhookPostsEveryInboundEnvelopeItSelects) {
  // One run covers both outcomes: the beacon's post gets a 204, the other a 404.
  FakeServer hook([](const Seen& r) { return reply(r.body.find("Beacon") != std::string::npos ? 204 : 404, "x"); });
  CapturedLog log;
  {
    config::Config s;
    // The query holds a key, so the log may show the URL without it while the request must carry
    // it.
    s.app_webhook_url = hook.url("/hook?key=k1");
    s.app_webhook_secret = "hook-secret";
    s.app_webhook_types = {"beacon", "ADVERTISE"};
    auto n = make_node(s);
    feed(*n, MsgType::BEACON, beacon("peer-one"));
    feed(*n, MsgType::BOUNTY, base::Bytes{'{', '}'});  // not selected
    feed(*n, MsgType::ADVERTISE, base::Bytes{'{', '}'});
    ASSERT_TRUE(until([&] { return hook.seen().size() == 2; }));
    // Time for the node to read the replies, since the 404 has to become a warning before the node
    // goes.
    settle(100ms);
  }
  std::string out = log.take();
  auto seen = hook.seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.target, "/hook?key=k1") << "the URL as configured";
    EXPECT_EQ(r.header("Authorization"), "Bearer hook-secret");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body["sender"], kPeerHex);
    EXPECT_EQ(body["slot"], 77) << "the envelope's own slot";
  }
  // The types are logged in upper case although the filter was given as "beacon" and "ADVERTISE".
  EXPECT_NE(out.find("App webhook: " + hook.url("/hook") + " (filter: BEACON,ADVERTISE)"), std::string::npos)
      << "the URL without its query: " << out;
  EXPECT_EQ(out.find("key=k1"), std::string::npos) << out;
  EXPECT_EQ(out.find("for Beacon envelope"), std::string::npos) << "a 204 is success";
  // Unlike an aggregator push, a webhook post has its status looked at.
  EXPECT_NE(out.find("WARN pellum_node::node: App webhook returned HTTP 404 Not Found for Advertise envelope"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("hook-secret"), std::string::npos);
}

TEST_F(PushTest, WebhookWithoutSecretOrUrl) {
  FakeServer hook([](const Seen&) { return reply(200, ""); });
  {
    config::Config s;
    s.app_webhook_url = hook.url("/");
    auto n = make_node(s);
    feed(*n, MsgType::BEACON, beacon("peer-one"));
    // An empty payload is not JSON, yet the webhook still gets the envelope.
    feed(*n, MsgType::ADVERTISE, base::Bytes{});
    ASSERT_TRUE(until([&] { return hook.seen().size() == 2; })) << "no filter: every type, BEACON included";
    for (const auto& r : hook.seen()) {
      EXPECT_FALSE(r.has("Authorization"));
      if (r.body.find("Advertise") != std::string::npos) {
        EXPECT_NE(r.body.find(R"("payload_b64":"")"), std::string::npos);
      }
    }
  }
  {
    nonce = 0;
    auto n = make_node({});
    feed(*n, MsgType::BEACON, beacon("peer-one"));
    feed(*n, MsgType::ADVERTISE, base::Bytes{});
    settle(100ms);
  }
  // The count is still the two connections of the first block, so the node without a URL made
  // none.
  EXPECT_EQ(hook.accepted(), 2);
}

// Receivers that take the connection and never answer: the handler never
// waits for them, and what the node holds for them stays bounded.
TEST_F(PushTest, SilentReceiversDoNotStallTheNode) {
  FakeServer agg([](const Seen&) { return std::nullopt; });
  FakeServer hook([](const Seen&) { return std::nullopt; });
  CapturedLog log;
  {
    config::Config s;
    s.aggregator_url = agg.url("/");
    s.app_webhook_url = hook.url("/");
    auto n = make_node(s);
    feed(*n, MsgType::BEACON, beacon("peer-one"));
    auto start = std::chrono::steady_clock::now();
    // With the beacon that makes 401 envelopes, more than the 272 that 16 in flight and 256
    // waiting can hold, so dropping has to start.
    for (int i = 0; i < 400; ++i) feed(*n, MsgType::NOTARIZE_BID, base::Bytes(8, 1), network::kNotaryTopic);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the handler does not wait on the receivers";
    settle(500ms);
    // Each post in flight holds its own connection, so the limit of 16 shows in the number
    // accepted.
    EXPECT_LE(agg.accepted(), 16);
    EXPECT_LE(hook.accepted(), 16);
    EXPECT_GE(agg.accepted(), 1);
  }
  // The node has been destroyed with its requests still unanswered, which must not hang either.
  std::string out = log.take();
  EXPECT_NE(out.find("Aggregator push: 16 in flight and 256 waiting; dropping the oldest"), std::string::npos) << out;
  // The aggregator and the webhook have separate limits, and each reports its own overflow.
  EXPECT_NE(out.find("App webhook POST: 16 in flight and 256 waiting; dropping the oldest"), std::string::npos);
}

}  // namespace
}  // namespace node
