// The start-up exchange: the strict URL check over a table of hosts with a
// resolver that answers from a table, the held-message list and each held
// envelope's checks, and the whole exchange of a node against a fake
// aggregator on 127.0.0.1 (reached through an access of the test's own: the
// strict check refuses that address, as the last case shows).
#include "core/push_notary.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>

#include "base/base64.hpp"
#include "core/node.hpp"
#include "http/fake_server.hpp"
#include "http/run_client.hpp"
#include "support/run_coroutine.hpp"

namespace node::push_notary {
namespace {

namespace asio = boost::asio;
using http_test::FakeServer;
using http_test::reply;
using http_test::Seen;
using http_test::TableResolver;
using protocol::Envelope;
using protocol::MsgType;
using namespace std::chrono_literals;

// Drives one coroutine to its end on the given context and hands back its result. The 20 s limit
// is a bound for a hung test only: the slowest case below waits through three timeouts of 300 ms,
// about 0.9 s.
template <class T>
T run_to_end(asio::io_context& io, asio::awaitable<T> task) {
  return test_support::run(io, std::move(task), 20s);
}

TEST(PushNotary, StrictUrlCheck) {
  auto resolver = std::make_shared<TableResolver>();
  resolver->answer("public.example", {{"93.184.216.34", "2606:2800:220:1::1"}});
  resolver->answer("ported.example", {{"93.184.216.34"}});
  // One public and one private address: a single private answer is enough to refuse the whole
  // name, whatever else it resolves to.
  resolver->answer("mixed.example", {{"93.184.216.34", "192.168.1.10"}});
  resolver->answer("mapped.example", {{"::ffff:10.0.0.1"}});
  resolver->answer("cgnat.example", {{"100.64.1.1"}});
  // A lookup that succeeds without any address. It has an error of its own, apart from
  // nowhere.example, which has no entry in this table and so fails to resolve.
  resolver->answer("empty.example", {{}});
  struct Case {
    std::string url;
    std::string result;  // the base, or the start of the error's one-line form
    bool ok;
  };
  // Accepted URLs lose their trailing slashes but keep port and path: ":8443/base///" becomes
  // ":8443/base", ready for a request path to be appended. In the last row the error quotes the
  // URL without user, password and query, so none of them reaches a log line; the expected text
  // stops at "': " because the parser's reason is left open.
  const std::vector<Case> cases = {
      {"https://public.example/", "https://public.example", true},
      {"https://ported.example:8443/base///", "https://ported.example:8443/base", true},
      {"https://cgnat.example", "https://cgnat.example", true},
      {"https://8.8.8.8/", "https://8.8.8.8", true},
      {"https://100.64.0.1/", "https://100.64.0.1", true},
      {"https://[2001:db8::1]/", "https://[2001:db8::1]", true},
      {"http://public.example/", "aggregator URL must use https://", false},
      {"http://localhost:8080/", "aggregator URL must use https://", false},
      {"https://localhost:8080/", "aggregator URL host is local/private", false},
      {"https://agents.localhost/", "aggregator URL host is local/private", false},
      {"https://Box.LOCAL/", "aggregator URL host is local/private", false},
      {"https://10.0.0.5/", "aggregator URL host is local/private", false},
      {"https://[fd00::1]/", "aggregator URL host is local/private", false},
      {"https://[::1]/", "aggregator URL host is local/private", false},
      {"https://[::ffff:127.0.0.1]/", "aggregator URL host is local/private", false},
      {"https://mixed.example/", "aggregator host 'mixed.example' resolves to local/private IP", false},
      {"https://mapped.example/", "aggregator host 'mapped.example' resolves to local/private IP", false},
      {"https://empty.example/", "aggregator host 'empty.example' resolved to no addresses", false},
      {"https://nowhere.example/",
       "failed to resolve aggregator host 'nowhere.example': Name or service not known", false},
      {"not a url", "invalid aggregator URL 'not a url': relative URL without a base", false},
      {"https://user:pw@bad host/?token=1", "invalid aggregator URL 'https://bad host/': ", false},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = run_to_end(io, validated_aggregator_url(c.url, resolver));
    // A wrong outcome ends the test here, because the branches below read either the value or the
    // error and only one of them exists.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().to_string());
    if (got) {
      EXPECT_EQ(*got, c.result);
    } else {
      // Only the start is compared, so a row may leave out trailing detail. The kind is the same
      // for every refusal, whether scheme, host, lookup or syntax caused it.
      EXPECT_TRUE(got.error().to_string().starts_with(c.result)) << got.error().to_string();
      EXPECT_EQ(got.error().kind(), Errc::refused_url);
    }
  }
  // Literals are never looked up; names with the URL's port.
  auto asked = resolver->asked();
  // The resolver records host and port together. Finding 8443 shows that the URL's own port is
  // passed on and not the https default.
  EXPECT_NE(std::find(asked.begin(), asked.end(), "ported.example:8443"), asked.end());
  for (const auto& a : asked) EXPECT_EQ(a.find('['), std::string::npos) << a;
}

TEST(PushNotary, PendingListReadsStrictly) {
  // A complete element plus the unknown key "extra", whose array value must be skipped without
  // failing the strict reading of the known fields.
  const std::string one = R"({"id":"m1","from":"ab","msg_type":"PROPOSE","payload":"AA==","ts":17,"extra":[1]})";
  // The same element twice, id included: the parser returns both and does not merge by id.
  auto list = parse_pending("[" + one + "," + one + "]");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "m1");
  EXPECT_EQ((*list)[0].from, "ab");
  EXPECT_EQ((*list)[0].msg_type, "PROPOSE");
  EXPECT_EQ((*list)[0].payload, "AA==");
  EXPECT_EQ((*list)[0].ts, 17u);
  EXPECT_TRUE(parse_pending("[]").value().empty());

  // Pairs of a body and a fragment that must occur somewhere in the error. Elements are numbered
  // from zero, so the string "x" after one good object is reported as message 1.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"([{"id":"m1","from":"ab","msg_type":"PROPOSE","payload":"AA=="}])", "missing field `ts`"},
      {R"([{"id":"m1","from":"ab","msg_type":"PROPOSE","payload":"AA==","ts":-1}])", "`ts` is not an unsigned"},
      {R"([{"id":"m1","from":"ab","msg_type":"PROPOSE","payload":"AA==","ts":1.5}])", "`ts` is not an unsigned"},
      {R"([{"id":7,"from":"ab","msg_type":"PROPOSE","payload":"AA==","ts":1}])", "`id` is not a string"},
      {R"([{"id":"a","id":"b","from":"ab","msg_type":"PROPOSE","payload":"AA==","ts":1}])", "a key appears twice"},
      {"[" + one + R"(,"x"])", "pending message 1: not an object"},
      {R"({"messages":[]})", "not a JSON array"},
      {"<html>", "not JSON"},
  };
  for (const auto& [body, error] : bad) {
    SCOPED_TRACE(body);
    auto got = parse_pending(body);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(error), std::string::npos) << got.error().message();
  }
  // Unknown keys may repeat; only the five known ones may not.
  EXPECT_TRUE(parse_pending(R"([{"x":1,"x":2,"id":"a","from":"b","msg_type":"c","payload":"","ts":0}])"));
}

const protocol::ed25519::SigningKey kSender = protocol::ed25519::SigningKey::from_seed({8, 8});
// The same seed as the identity given to the node in make_node. Envelopes addressed to this key
// are therefore addressed to that node, and its request signatures verify under this public key.
const protocol::ed25519::SigningKey kSelf = protocol::ed25519::SigningKey::from_seed({5});

// Encodes an envelope as the aggregator holds it: CBOR, then base64. The CBOR result is
// dereferenced unchecked, so the envelope must be encodable, which includes the 70000-byte one
// below.
std::string held(const Envelope& env) { return base::base64::encode(*env.to_cbor()); }

// A valid envelope from kSender to kSelf. It is signed on return, so a test that alters a field
// afterwards breaks the signature unless it signs again.
Envelope to_self(MsgType type = MsgType::PROPOSE, base::Bytes payload = {1, 2, 3}) {
  return Envelope::build(type, kSender.public_key(), kSelf.public_key(), 3, 9, {4}, std::move(payload), kSender);
}

TEST(PushNotary, HeldEnvelopesAreChecked) {
  const auto self = kSelf.public_key();
  auto tampered = to_self();
  tampered.payload[0] ^= 1;  // changed after signing
  auto wrong_hash = to_self();
  wrong_hash.payload_hash[0] ^= 1;
  wrong_hash.sign(kSender);  // signed, but over a hash that does not match
  // Signed correctly, but the recipient is the sender's own key. Only the comparison with this
  // node's id can refuse it.
  auto other = Envelope::build(MsgType::PROPOSE, kSender.public_key(), kSender.public_key(), 3, 9, {}, {1}, kSender);
  // An all-zero recipient means "no one". That is valid for a gossip type such as ADVERTISE and
  // refused for PROPOSE, which the next envelope shows with the same empty recipient.
  auto gossip = Envelope::build(MsgType::ADVERTISE, kSender.public_key(), {}, 3, 9, {}, {'{', '}'}, kSender);
  auto bilateral_to_no_one = Envelope::build(MsgType::PROPOSE, kSender.public_key(), {}, 3, 9, {}, {1}, kSender);
  auto large = to_self(MsgType::DELIVER, base::Bytes(70000, 7));

  struct Case {
    const char* name;
    std::string payload;
    std::error_code kind;  // none: delivered
  };
  // The error kind tells which stage failed: "**" stops at base64, the bytes 1, 2, 3 survive
  // base64 but are no CBOR envelope, and whatever decodes but breaks a rule is held_invalid.
  const std::vector<Case> cases = {
      {"to this node", held(to_self()), {}},
      {"gossip to no one", held(gossip), {}},
      {"changed after signing", held(tampered), Errc::held_invalid},
      {"hash does not match", held(wrong_hash), Errc::held_invalid},
      {"to another agent", held(other), Errc::held_invalid},
      {"bilateral to no one", held(bilateral_to_no_one), Errc::held_invalid},
      {"above the envelope limit", held(large), Errc::held_invalid},
      {"not base64", "**", Errc::held_base64},
      {"not an envelope", base::base64::encode(base::Bytes{1, 2, 3}), Errc::held_cbor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The list's own fields stay the same for every row, so they take no part in the verdict: the
    // ADVERTISE envelope passes although the entry says PROPOSE.
    auto got = open_held_message({"id", "from", "PROPOSE", c.payload, 1}, self);
    if (!c.kind) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), c.kind) << got.error().message();
    }
  }
}

// ---------------------------------------------------------------- the exchange

// A fake aggregator for the three start-up requests.
struct FakeAggregator {
  // The handler captures this and reads the members below when a request comes in. The object must
  // therefore stay where it was built, and no request may arrive before the constructor ends,
  // since server is initialised ahead of status and body. Tests keep to this by taking the URL
  // from the finished object.
  explicit FakeAggregator(unsigned pending_status = 200, std::string pending_body = "[]")
      : server([this](const Seen& s) -> std::optional<std::string> {
          // No reply at all, which leaves the client to run into its own timeout.
          if (silent) return std::nullopt;
          // Only the pending pull gets the configured status and body. Registration and wake are
          // answered with 200, so a 404 or 500 case exercises the pull alone.
          if (s.target.ends_with("/pending")) return reply(status, body);
          return reply(200, "{}");
        }),
        status(pending_status),
        body(std::move(pending_body)) {}
  FakeServer server;
  unsigned status;
  std::string body;
  std::atomic<bool> silent{false};
};

// The strict check's steps without its refusal of this machine's addresses.
Access loopback_access(std::chrono::milliseconds timeout = kStartupRequestTimeout) {
  Access a;
  // The URL is taken by value so that the coroutine owns the string it trims. Without the
  // trimming, a base ending in "/" would give "//fcm/register" as the target.
  a.check = [](std::string url) -> asio::awaitable<base::Result<std::string>> {
    while (!url.empty() && url.back() == '/') url.pop_back();
    co_return url;
  };
  a.timeout = timeout;
  return a;
}

// A test calls make_node, then replaces the start-up access if it wants to reach the fake server,
// then exchange(), then delivered(). Skipping the second step leaves the strict check in force.
class ExchangeTest : public ::testing::Test {
 protected:
  // Nodes are locals of the test body, so they are gone before their log directory is removed.
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::unique_ptr<PellumNode> make_node(const FakeAggregator& agg, std::optional<std::string> fcm) {
    config::Config s;
    s.log_dir = dir;
    s.aggregator_url = agg.server.url("/");
    s.aggregator_secret = "not-for-these";
    s.fcm_token = std::move(fcm);
    auto n = std::make_unique<PellumNode>(io.get_executor(), s, identity::AgentIdentity::from_seed({5}),
                                          std::vector<p2p::Multiaddr>{});
    run_to_end(io, n->aggregator().check_url());
    // Subscribed before the exchange runs, so that delivered() can read what it publishes. A
    // further make_node in the same test replaces the subscription, and delivered() then reports
    // on the newest node only.
    inbox = n->api().inner().inbox_tx->subscribe(io.get_executor());
    return n;
  }
  // Runs the exchange and returns what it logged.
  std::string exchange(PellumNode& n) {
    // The expected lines include INFO ones, so the level is raised for the exchange and lowered
    // again afterwards to keep the other output quiet.
    base::log::init("pellum_node=info", false);
    ::testing::internal::CaptureStdout();
    run_to_end(io, n.aggregator().exchange_at_start(n.current_slot()));
    std::string out = ::testing::internal::GetCapturedStdout();
    base::log::init("pellum_node=error,libp2p=error", false);
    return out;
  }
  // Drains what is queued without waiting, which suffices because exchange() has already run to
  // its end. A second call returns only what came in since.
  std::vector<std::string> delivered() {
    std::vector<std::string> out;
    while (auto got = inbox.try_recv().item) out.push_back((*got)->record.msg_type);
    return out;
  }

  asio::io_context io;
  // Process id and test name keep tests that run in parallel out of each other's directory.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              fmt::format("core-exchange-{}-{}", ::getpid(),
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
  api::BroadcastQueue<api::PublishedInbound>::Subscription inbox;
};

bool signed_by(const Seen& r, std::string_view text) {
  auto sig = base::from_hex(r.header("X-Signature"));
  // The length is checked before the copy because the target is a fixed-size array that a longer
  // header value would overrun.
  if (!sig || sig->size() != 64) return false;
  protocol::ed25519::Signature s;
  std::copy(sig->begin(), sig->end(), s.begin());
  return protocol::ed25519::verify(kSelf.public_key(), base::as_bytes(text), s);
}

TEST_F(ExchangeTest, RegistersWakesAndDeliversTheHeldMessagesThatCheckOut) {
  auto tampered = to_self(MsgType::DELIVER);
  tampered.payload[0] ^= 1;
  // Doubled braces are fmt's escape for single ones. The two bad entries, m2 and m3, stand between
  // good ones, so m4 arrives only if a failure skips its own message and not the rest.
  const std::string list = fmt::format(
      R"([{{"id":"m1","from":"x","msg_type":"PROPOSE","payload":"{}","ts":1}},)"
      R"({{"id":"m2","from":"x","msg_type":"PROPOSE","payload":"not base64","ts":2}},)"
      R"({{"id":"m3","from":"x","msg_type":"DELIVER","payload":"{}","ts":3}},)"
      R"({{"id":"m4","from":"x","msg_type":"ACCEPT","payload":"{}","ts":4}}])",
      held(to_self()), held(tampered), held(to_self(MsgType::ACCEPT)));
  FakeAggregator agg(200, list);
  auto n = make_node(agg, "fcm-tok");
  n->aggregator().set_start_up_access(loopback_access());
  std::string out = exchange(*n);

  const std::string id = base::to_hex(kSelf.public_key());
  auto seen = agg.server.seen();
  ASSERT_EQ(seen.size(), 3u) << out;
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/fcm/register");
  EXPECT_EQ(seen[0].body, R"({"agent_id":")" + id + R"(","fcm_token":"fcm-tok"})");
  EXPECT_TRUE(signed_by(seen[0], seen[0].body));
  EXPECT_EQ(seen[1].target, "/fcm/sleep");
  EXPECT_EQ(seen[1].body, R"({"agent_id":")" + id + R"(","sleeping":false})");
  EXPECT_TRUE(signed_by(seen[1], seen[1].body));
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].target, "/agents/" + id + "/pending");
  // A GET has no body to sign, so the signature covers the path, without its leading slash.
  EXPECT_TRUE(signed_by(seen[2], "agents/" + id + "/pending"));
  for (const auto& r : seen) {
    EXPECT_FALSE(r.has("Authorization")) << "these are signed, not carrying the bearer";
    EXPECT_FALSE(r.has("Content-Type"));
  }

  // Delivery keeps the list's order, m1 then m4, and the type is the one the message carries.
  EXPECT_EQ(delivered(), (std::vector<std::string>{"PROPOSE", "ACCEPT"}));
  EXPECT_NE(out.find("INFO pellum_node::node: FCM token registered with aggregator."), std::string::npos) << out;
  // The count is of entries in the list, taken before they are checked: 4, although only two are
  // delivered.
  EXPECT_NE(out.find("4 pending message(s) retrieved from aggregator while sleeping."), std::string::npos);
  EXPECT_NE(out.find("Pending [PROPOSE] from x — m1"), std::string::npos);
  // The line gives the decoder's own words.
  EXPECT_NE(out.find("WARN pellum_node::node: Pending message base64 decode failed (m2): length 10 is not a multiple of 4"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("WARN pellum_node::node: Pending message skipped (m3): signature does not verify"),
            std::string::npos);
  EXPECT_EQ(n->envelope_logger().leaf_count(), 0u) << "held envelopes are not logged";
  EXPECT_EQ(n->batch().message_count, 0u);
}

TEST_F(ExchangeTest, NotFoundIsNoMessagesAndErrorsAreWarned) {
  {
    // The body "none" is not JSON, so a 404 must be recognised by its status; parsing it would
    // produce the warning this case rules out.
    FakeAggregator agg(404, "none");
    auto n = make_node(agg, std::nullopt);
    n->aggregator().set_start_up_access(loopback_access());
    std::string out = exchange(*n);
    // The two are the wake call and the pending pull.
    EXPECT_EQ(agg.server.seen().size(), 2u) << "no push token without one configured";
    EXPECT_EQ(out.find("WARN"), std::string::npos) << out;
    EXPECT_EQ(out.find("pending message(s)"), std::string::npos) << out;
    EXPECT_TRUE(delivered().empty());
  }
  {
    FakeAggregator agg(500, "down");
    auto n = make_node(agg, std::nullopt);
    n->aggregator().set_start_up_access(loopback_access());
    std::string out = exchange(*n);
    EXPECT_NE(out.find("WARN pellum_node::node: Failed to pull pending messages: Pending pull returned HTTP 500 "
                       "Internal Server Error"),
              std::string::npos)
        << out;
  }
  {
    // One element without "ts" fails the whole list.
    FakeAggregator agg(200, fmt::format(R"([{{"id":"m1","from":"x","msg_type":"PROPOSE","payload":"{}","ts":1}},)"
                                        R"({{"id":"m2","from":"x","msg_type":"PROPOSE","payload":"{}"}}])",
                                        held(to_self()), held(to_self())));
    auto n = make_node(agg, std::nullopt);
    n->aggregator().set_start_up_access(loopback_access());
    std::string out = exchange(*n);
    EXPECT_NE(out.find("Failed to pull pending messages: pending message 1: missing field `ts`"), std::string::npos)
        << out;
    // The first entry is valid by itself, yet it is not delivered either: the list is parsed as a
    // whole before any message is opened.
    EXPECT_TRUE(delivered().empty());
  }
}

TEST_F(ExchangeTest, SilentAggregatorCannotHoldUpTheStart) {
  FakeAggregator agg;
  agg.silent = true;
  auto n = make_node(agg, "tok");
  // The limit applies to each request. Three in a row take about 900 ms, well under the 5 s
  // allowed below, and all three warnings show that one failure does not stop the next request.
  n->aggregator().set_start_up_access(loopback_access(300ms));
  auto start = std::chrono::steady_clock::now();
  std::string out = exchange(*n);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_NE(out.find("FCM token registration failed: no answer within 300 ms"), std::string::npos) << out;
  EXPECT_NE(out.find("Wake notification to aggregator failed: no answer within 300 ms"), std::string::npos);
  EXPECT_NE(out.find("Failed to pull pending messages: no answer within 300 ms"), std::string::npos);
}

// The program's own check: a local aggregator serves records, never these.
TEST_F(ExchangeTest, StrictCheckRefusesALocalAggregator) {
  FakeAggregator agg;
  auto n = make_node(agg, "tok");
  ASSERT_TRUE(n->aggregator().url()) << "the node keeps a local URL for records";
  std::string out = exchange(*n);
  // The refusal comes before any connection is opened, not after a failed request.
  EXPECT_EQ(agg.server.accepted(), 0);
  for (const char* line : {"FCM token registration failed: aggregator URL must use https://",
                           "Wake notification to aggregator failed: aggregator URL must use https://",
                           "Failed to pull pending messages: aggregator URL must use https://"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

}  // namespace
}  // namespace node::push_notary
