// The pay-gate end to end inside the API: the gate's refusal, the challenge
// route, and proofs checked against a fake JSON-RPC endpoint on 127.0.0.1,
// with the gate's clock moved by hand.
#include "routes/mpp_routes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <map>
#include <functional>
#include <mutex>

#include "base/text.hpp"
#include "routes/hosted_inbox.hpp"
#include "routes/hosted_routes.hpp"
#include "routes/hosted_session.hpp"
#include "routes/mpp_gate.hpp"
#include "http/client.hpp"
#include "http/fake_server.hpp"
#include "node_loop_fake.hpp"
#include "support/run_coroutine.hpp"
#include "services/mpp.hpp"
#include "solana/programs.hpp"

namespace {

using api_test::ApiHarness;
using api_test::json_post;
using nlohmann::json;

using api_test::kSecret;
// The fee in the token's smallest units. Expected headers and bodies below spell it out as
// 1000000, so a new value must be changed there too.
constexpr std::uint64_t kFee = 1000000;
// Where the hand-moved clock starts, in seconds. Every deadline in the tests is an offset from it,
// for example kT + 120 for a challenge's expiry and kT + 86400 for the end of a paid day.
constexpr std::uint64_t kT = 1'750'000'000;

// A fixed key, so the recipient in challenges is the same on each run and can be compared with
// config.recipient.
solana::PublicKey operator_wallet() {
  std::array<uint8_t, 32> b;
  b.fill(7);
  return solana::PublicKey(b);
}

// A getTransaction endpoint: each signature the case names answers the
// transaction it was given; any other is unknown (result null).
struct FakeRpc {
  // Taken around `transactions` and `asked`, which the server's handler shares with the test
  // through pays() and asked_count().
  std::mutex mutex;
  std::map<std::string, json> transactions;
  std::string raw_reply;  // set: answered instead, whatever was asked
  std::vector<std::string> asked;
  // Declared last, so the members its handler uses are built before the server starts and
  // destroyed after it is gone. The handler captures `this`, so the struct must stay where it was
  // built.
  http_test::FakeServer server{[this](const http_test::Seen& s) -> std::optional<std::string> {
    // With exceptions off, a body that is not JSON becomes a discarded value; is_object() is then
    // false and the request is recorded under an empty signature.
    json body = json::parse(s.body, nullptr, false);
    std::lock_guard lock(mutex);
    std::string sig = body.is_object() ? body["params"][0].get<std::string>() : "";
    // Recorded before the reply is picked, so unknown signatures and raw replies count as asked
    // too.
    asked.push_back(sig);
    std::string reply = raw_reply;
    if (reply.empty()) {
      auto it = transactions.find(sig);
      reply = json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", it == transactions.end() ? json() : it->second}}.dump();
    }
    return http_test::reply(200, reply, "Content-Type: application/json\r\n");
  }};

  // A confirmed transaction that pays `amount` to the challenge's recipient
  // and lists each of `references`.
  void pays(const std::string& sig, const services::mpp::MppChallenge& c, std::uint64_t amount,
            std::vector<std::string> references) {
    // The references stand only in the account keys, beside a filler key and the recipient. The
    // transfer does not name them, which lets one transfer list the references of two challenges.
    json keys = json::array({std::string(44, '1'), c.recipient});
    for (auto& r : references) keys.push_back(std::move(r));
    // The amount is a decimal string, as in Solana's parsed token instructions: kFee - 1 becomes
    // "999999".
    json transfer = {{"program", "spl-token"},
                     {"parsed", {{"type", "transfer"}, {"info", {{"destination", c.recipient}, {"amount", std::to_string(amount)}}}}}};
    std::lock_guard lock(mutex);
    // A null `err` marks a transaction that succeeded. A second call with the same signature
    // replaces the first entry.
    transactions[sig] = {{"meta", {{"err", nullptr}}},
                         {"transaction", {{"message", {{"accountKeys", keys}, {"instructions", {transfer}}}}}}};
  }
  // Tells whether a proof went to the chain or was decided before it: the count grows by one for
  // each request the endpoint gets.
  size_t asked_count() {
    std::lock_guard lock(mutex);
    return asked.size();
  }
};

// The members' order matters: `h` comes after `rpc` and `now`, so the harness, whose clock reads
// `now`, is destroyed before them.
struct Mpp : ::testing::Test {
  FakeRpc rpc;
  // The clock lambda reads this field at each call, so assigning it moves the gate's time at once,
  // without sleeping.
  std::uint64_t now = kT;
  std::unique_ptr<ApiHarness> h;
  // This URL only goes into the gate's terms. Proofs are looked up at the fake server, whose
  // address make() gives the node as rpc_url.
  const services::mpp::MppGateConfig config =
      services::mpp::gate_config(operator_wallet(), kFee, "https://api.mainnet-beta.solana.com");

  void SetUp() override { make(true); }

  // Builds a new harness in place of the old one. Hosted sessions live in the harness, so a test
  // that calls this must do it before host().
  void make(bool gate) {
    api::ApiStateOptions o = api_test::with_config({.rpc_url = rpc.server.url("/"), .api_secret = kSecret});
    // Without this option the gate is off: check_mpp_gate passes everyone and both routes answer
    // 404.
    if (gate) o.mpp_gate = std::make_shared<const services::mpp::MppGateConfig>(config);
    h = std::make_unique<ApiHarness>(std::move(o));
    // The client runs on the harness's own io context, the one that verify() runs, so the request
    // to the fake endpoint makes progress while the coroutine waits for it.
    h->parts.state->http_client = std::make_shared<http::Client>(h->io.get_executor());
    h->parts.state->mpp_clock = [this] { return now; };
  }

  // A hosted session: {agent id, token}.
  std::pair<std::string, std::string> host() {
    api::Response r = h->call(api::hosted_register, json_post("/hosted/register", ""));
    // EXPECT and not ASSERT, because gtest's fatal assertions can only be used in functions that
    // return void.
    EXPECT_EQ(r.status, 200u) << r.body;
    json body = json::parse(r.body);
    return {body["agent_id"], body["token"]};
  }

  // With a token the challenge is bound to that token's agent; without one any hosted agent may
  // prove it. The address is a parameter so that the flood test can ask from many places.
  api::Response challenge(std::optional<std::string> token = std::nullopt, std::string address = "127.0.0.1") {
    api::Request req = api_test::get("/mpp/challenge", std::move(token));
    req.remote_address = std::move(address);
    return h->call(api::mpp_challenge, std::move(req));
  }
  // Reads both shapes of answer: the gate's 402 nests the terms under "challenge", while the
  // route's 200 has them at the top level.
  services::mpp::MppChallenge challenge_of(const api::Response& r) {
    json c = json::parse(r.body);
    // Assigning a child to its own parent works here because json's assignment takes its argument
    // by value: the child is copied before the parent is replaced.
    if (c.contains("challenge")) c = c["challenge"];
    // Filled by position, so this list must follow the field order of MppChallenge.
    return {c["recipient"], c["mint"], c["reference"], c["amount"], c["expires_at"]};
  }
  api::Response verify(const std::string& sig, const std::string& reference, const std::string& agent,
                       std::optional<std::string> token) {
    std::string body = json{{"tx_sig", sig}, {"reference", reference}, {"agent_id", agent}}.dump();
    // Runs the handler's coroutine to its end on the harness's io context, including the lookup at
    // the fake endpoint, so asked_count() is settled when this returns.
    return test_support::run(h->io, api::mpp_verify(h->state(), json_post("/mpp/verify", body, std::move(token))));
  }
  // An empty result means the agent passes; a response is the refusal to send. So
  // EXPECT_FALSE(gate(agent)) reads as "let through".
  std::optional<api::Response> gate(const std::string& agent) {
    return test_support::run(h->io, api::check_mpp_gate(h->state(), agent));
  }
};

std::string header(const api::Response& r, std::string_view name) {
  for (const auto& hd : r.headers) {
    if (hd.name == name) return hd.value;
  }
  // A missing header gives a text that no expectation matches, so the test fails with a readable
  // difference.
  return "(none)";
}

TEST_F(Mpp, OffPassesEveryoneAndBothRoutesAnswer404) {
  // Replaces the harness that SetUp() made with the gate on; host() has to come after it.
  make(false);
  auto [agent, token] = host();
  EXPECT_FALSE(gate(agent));
  api::Response c = challenge();
  EXPECT_EQ(c.status, 404u);
  EXPECT_EQ(c.body, R"({"error":"mpp not enabled"})");
  // The token and agent id are good and the reference is not, yet the answer is 404: the
  // switched-off gate is reported before the reference is looked at.
  api::Response v = verify("sig", "ref", agent, token);
  EXPECT_EQ(v.status, 404u);
  EXPECT_EQ(v.body, R"({"error":"mpp not enabled"})");
  // The body is read first: a malformed one is the framework's refusal.
  api::Response bad = h->call(api::mpp_verify, json_post("/mpp/verify", R"({"tx_sig":"s"})", token));
  EXPECT_EQ(bad.status, 422u) << bad.body;
}

TEST_F(Mpp, GateRefusalCarriesAFreshChallenge) {
  auto [agent, token] = host();
  auto refused = gate(agent);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 402u);
  // Fatal, because the loop below indexes five headers. It also checks their order, not just their
  // presence.
  ASSERT_EQ(refused->headers.size(), 5u);
  const char* names[] = {"X-MPP-Recipient", "X-MPP-Amount", "X-MPP-Mint", "X-MPP-Reference", "X-MPP-Expires"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(refused->headers[i].name, names[i]);
  services::mpp::MppChallenge c = challenge_of(*refused);
  EXPECT_EQ(header(*refused, "X-MPP-Recipient"), config.recipient.to_base58());
  EXPECT_EQ(header(*refused, "X-MPP-Amount"), "1000000");
  EXPECT_EQ(header(*refused, "X-MPP-Mint"), "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v");
  EXPECT_EQ(header(*refused, "X-MPP-Reference"), c.reference);
  EXPECT_EQ(header(*refused, "X-MPP-Expires"), std::to_string(kT + 120));
  // The whole body is compared as text, so the keys must come in alphabetical order, the way
  // nlohmann's json writes them. The amount is a number here and a string in the header.
  EXPECT_EQ(refused->body, R"({"challenge":{"amount":1000000,"expires_at":)" + std::to_string(kT + 120) +
                               R"(,"mint":"EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v","recipient":")" +
                               config.recipient.to_base58() + R"(","reference":")" + c.reference +
                               R"("},"error":"payment_required"})");

  // Another refusal, another reference; both stay good: a proof of either
  // goes to the chain (which knows no such transaction).
  auto again = gate(agent);
  ASSERT_TRUE(again);
  EXPECT_NE(challenge_of(*again).reference, c.reference);
  for (const auto& reference : {c.reference, challenge_of(*again).reference}) {
    // This answer shows that the reference was accepted and the lookup came next; a reference that
    // is not accepted gets "challenge not found or expired" instead.
    EXPECT_EQ(verify("sig-unknown", reference, agent, token).body, R"({"error":"payment verification failed"})");
  }
}

TEST_F(Mpp, ChallengeRoute) {
  api::Response r = challenge();
  ASSERT_EQ(r.status, 200u);
  services::mpp::MppChallenge c = challenge_of(r);
  // The same terms as in the gate's refusal, but flat: no "challenge" wrapper and no "error" key.
  EXPECT_EQ(r.body, R"({"amount":1000000,"expires_at":)" + std::to_string(kT + 120) +
                        R"(,"mint":"EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v","recipient":")" +
                        config.recipient.to_base58() + R"(","reference":")" + c.reference + R"("})");
}

TEST_F(Mpp, PaymentOpensTheGateForADay) {
  auto [agent, token] = host();
  services::mpp::MppChallenge c = challenge_of(*gate(agent));
  rpc.pays("sig1", c, kFee, {c.reference});
  // Thirty seconds pass between challenge and proof, which shows that the paid day counts from the
  // proof: paid_until is kT + 30 + 86400, not kT + 86400.
  now = kT + 30;
  api::Response r = verify("sig1", c.reference, agent, token);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"paid_until":)" + std::to_string(kT + 30 + 86400) + "}");

  // The last paid second. One second later, when the clock equals paid_until, the gate refuses
  // again, so the end is exclusive.
  now = kT + 30 + 86399;
  EXPECT_FALSE(gate(agent));
  now = kT + 30 + 86400;
  auto refused = gate(agent);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 402u);
  // The proven challenge is gone.
  r = verify("sig1", c.reference, agent, token);
  // By now the challenge is also a day old. The next test gets the same answer with the clock
  // standing still, where only the proof can have used it up.
  EXPECT_EQ(r.status, 402u);
  EXPECT_EQ(r.body, R"({"error":"challenge not found or expired"})");
}

// A proven challenge is gone at once, even for another transaction that
// pays it: one challenge, one payment.
TEST_F(Mpp, AProvenChallengeIsGoneAtOnce) {
  auto [agent, token] = host();
  services::mpp::MppChallenge c = challenge_of(*gate(agent));
  rpc.pays("first", c, kFee, {c.reference});
  rpc.pays("second", c, kFee, {c.reference});
  ASSERT_EQ(verify("first", c.reference, agent, token).status, 200u);
  // "first" has already paid and "second" never has; both get the same answer, so it is the
  // challenge that is spent and not just the signature.
  for (const char* sig : {"first", "second"}) {
    api::Response r = verify(sig, c.reference, agent, token);
    EXPECT_EQ(r.status, 402u) << sig;
    EXPECT_EQ(r.body, R"({"error":"challenge not found or expired"})") << sig;
  }
  // Only the successful proof was looked up; both refusals came before any request to the
  // endpoint.
  EXPECT_EQ(rpc.asked_count(), 1u);
}

TEST_F(Mpp, VerifyRefusalsInCheckOrder) {
  auto [agent, token] = host();
  auto [other, other_token] = host();
  // Fetched without a token, so it is bound to nobody and the rows below fail for their own
  // reason.
  services::mpp::MppChallenge c = challenge_of(challenge());
  // Agent ids are lower-case hex and are compared as written, so the same id in upper case counts
  // as another agent's.
  const std::string upper = base::ascii_upper(agent);
  // Each row passes the checks of the rows before it and fails at its own: first the token, then
  // the agent id, then the reference, and last the payment.
  const struct {
    std::string name;
    std::string reference, agent;
    std::optional<std::string> token;
    unsigned status;
    std::string error;
  } cases[] = {
      {"no token", c.reference, agent, std::nullopt, 401, "missing Bearer token"},
      {"unknown token", c.reference, agent, std::string(64, 'f'), 401, "invalid token"},
      {"another agent's id", c.reference, other, token, 403, "agent_id does not match token"},
      {"upper-case hex", c.reference, upper, token, 403, "agent_id does not match token"},
      {"unknown reference", "nope", agent, token, 402, "challenge not found or expired"},
      {"unpaid (unknown transaction)", c.reference, agent, token, 402, "payment verification failed"},
  };
  for (const auto& cs : cases) {
    api::Response r = verify("sig-unknown", cs.reference, cs.agent, cs.token);
    EXPECT_EQ(r.status, cs.status) << cs.name << ": " << r.body;
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(r.body, (json{{"error", cs.error}}.dump())) << cs.name;
  }
  // A failed proof leaves the challenge: a retry with a paying transaction works.
  rpc.pays("sig2", c, kFee, {c.reference});
  EXPECT_EQ(verify("sig2", c.reference, agent, token).status, 200u);
}

TEST_F(Mpp, ChallengeExpiresAfter120sAndGoesAfter180s) {
  auto [agent, token] = host();
  services::mpp::MppChallenge c = challenge_of(challenge());
  // One second past expires_at. Up to 180 s after issue the answer still says "expired", which
  // tells the client that the reference was real; after that it is treated as unknown.
  now = kT + 121;
  api::Response r = verify("sig", c.reference, agent, token);
  EXPECT_EQ(r.status, 402u);
  EXPECT_EQ(r.body, R"({"error":"challenge expired"})");
  // An expired challenge is refused without a lookup, whatever the signature.
  EXPECT_EQ(rpc.asked_count(), 0u);
  now = kT + 181;  // more than 180 s after its issue: unknown
  r = verify("sig", c.reference, agent, token);
  EXPECT_EQ(r.body, R"({"error":"challenge not found or expired"})");

  // At exactly expires_at the proof is still checked.
  services::mpp::MppChallenge d = challenge_of(challenge());
  rpc.pays("sig3", d, kFee, {d.reference});
  // `d` was issued at kT + 181, so this is kT + 301, its expires_at to the second.
  now += 120;
  EXPECT_EQ(verify("sig3", d.reference, agent, token).status, 200u);
}

TEST_F(Mpp, ABoundChallengeServesItsAgentOnly) {
  auto [a, a_token] = host();
  auto [b, b_token] = host();
  // Bound through the agent id the gate was asked about; the next one is bound through the token
  // sent to the challenge route.
  services::mpp::MppChallenge from_gate = challenge_of(*gate(a));
  services::mpp::MppChallenge fetched = challenge_of(challenge(a_token));
  services::mpp::MppChallenge open = challenge_of(challenge());
  // Each challenge gets its own signature, since a signature that has paid once is refused the
  // next time.
  for (const auto* c : {&from_gate, &fetched, &open}) rpc.pays("sig-" + c->reference, *c, kFee, {c->reference});
  for (const auto* c : {&from_gate, &fetched}) {
    // The wrong agent tries first, and the owner's proof must still work after it: a refused
    // attempt does not use up the challenge. The answer is the one for an unknown reference, so it
    // does not reveal that the challenge exists.
    api::Response r = verify("sig-" + c->reference, c->reference, b, b_token);
    EXPECT_EQ(r.status, 402u);
    EXPECT_EQ(r.body, R"({"error":"challenge not found or expired"})");
    EXPECT_EQ(verify("sig-" + c->reference, c->reference, a, a_token).status, 200u);
  }
  // Fetched without a token: any hosted agent may prove it, and is credited.
  EXPECT_EQ(verify("sig-" + open.reference, open.reference, b, b_token).status, 200u);
  EXPECT_FALSE(gate(b));
}

TEST_F(Mpp, OneTransferPaysOneChallenge) {
  auto [a, a_token] = host();
  auto [b, b_token] = host();
  services::mpp::MppChallenge ca = challenge_of(challenge());
  services::mpp::MppChallenge cb = challenge_of(challenge());
  // One transaction naming both references.
  rpc.pays("shared", ca, kFee, {ca.reference, cb.reference});
  EXPECT_EQ(verify("shared", ca.reference, a, a_token).status, 200u);
  // `cb` is fresh and unbound and the transaction does list it, so the used signature is the only
  // reason left to refuse.
  api::Response r = verify("shared", cb.reference, b, b_token);
  EXPECT_EQ(r.status, 402u);
  EXPECT_EQ(r.body, R"({"error":"payment verification failed"})");
  EXPECT_TRUE(gate(b));
  EXPECT_EQ(rpc.asked_count(), 1u);  // refused without asking the chain again
}

TEST_F(Mpp, TooSmallAPaymentAndRpcErrors) {
  auto [agent, token] = host();
  services::mpp::MppChallenge c = challenge_of(challenge());
  // One unit short, 999999 instead of 1000000.
  rpc.pays("short", c, kFee - 1, {c.reference});
  api::Response r = verify("short", c.reference, agent, token);
  EXPECT_EQ(r.status, 402u);
  EXPECT_EQ(r.body, R"({"error":"payment verification failed"})");
  // From here the endpoint answers with an RPC error. That is a 500, not a 402: the payment could
  // not be checked, which is different from a payment that was checked and found wanting.
  rpc.raw_reply = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"boom"}})";
  // The same signature is looked up again, since a failed proof does not mark it as used.
  r = verify("short", c.reference, agent, token);
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error":"payment verification error"})");
  // Neither failure credited the agent.
  EXPECT_TRUE(gate(agent));
}

TEST_F(Mpp, HostedSendAndInboxPassOnlyAfterPayment) {
  auto [agent, token] = host();
  const std::string send_body =
      R"({"msg_type":"ADVERTISE","recipient":null,"conversation_id":")" + std::string(32, 'b') + R"(","payload_hex":""})";
  auto send = [&] { return h->call(api::hosted_send, json_post("/hosted/send", send_body, token)); };
  auto inbox = [&] {
    api::Request req = api_test::ws_get("/ws/hosted/inbox");
    req.headers.push_back({"Authorization", "Bearer " + token});
    return h->call(api::ws_hosted_inbox_handler, req);
  };

  api::Response refused_send = send();
  EXPECT_EQ(refused_send.status, 402u);
  EXPECT_EQ(header(refused_send, "X-MPP-Amount"), "1000000");
  // The refusal comes before anything is handed to the node: the queue is still empty.
  EXPECT_FALSE(h->parts.hosted_rx.try_receive());
  api::Response refused_inbox = inbox();
  EXPECT_EQ(refused_inbox.status, 402u);
  EXPECT_FALSE(refused_inbox.upgrade);

  // A challenge from either refusal would do; this single payment opens both the send route and
  // the inbox.
  services::mpp::MppChallenge c = challenge_of(refused_send);
  rpc.pays("paid", c, kFee, {c.reference});
  ASSERT_EQ(verify("paid", c.reference, agent, token).status, 200u);
  EXPECT_EQ(send().status, 204u);
  EXPECT_TRUE(h->parts.hosted_rx.try_receive());
  // 101 is the WebSocket handshake being accepted, where the unpaid try got 402 and no upgrade.
  EXPECT_EQ(inbox().status, 101u);
}

// No number of sessions asking for challenges, and no number of anonymous
// asks from any number of addresses, keeps a hosted agent that comes later
// from its 402 challenge, nor from paying it; the challenges asked for
// before stay good too.
TEST_F(Mpp, NoFloodOfAsksKeepsANewcomerFromItsChallenge) {
  std::vector<std::pair<std::string, std::string>> crowd;
  for (int i = 0; i < 700; ++i) {
    // Adds the session straight to the table, stamped with the real time and not with the
    // fixture's `now`, which drives the gate's clock.
    auto reg = api::add_hosted_session(*h->state()->hosted_sessions, api::now_secs());
    ASSERT_TRUE(reg);
    crowd.emplace_back(reg->agent_id, reg->token);
  }
  // Answers are counted by status, so one comparison at the end covers them all and also shows any
  // status that should not occur.
  std::map<unsigned, int> statuses;
  std::string crowd_reference;
  for (const auto& [agent, token] : crowd) {
    for (int i = 0; i < 8; ++i) {
      api::Response fetched = challenge(token);
      ++statuses[fetched.status];
      // The crowd never pays, so the gate has a refusal for each of them and the result can be
      // dereferenced.
      ++statuses[gate(agent)->status];
      // Ends up holding the last reference fetched, which belongs to crowd.back(); the final check
      // needs that pairing.
      if (fetched.status == 200) crowd_reference = challenge_of(fetched).reference;
    }
  }
  for (int i = 0; i < 12000; ++i) {
    // Shifts bind tighter than `&`, so each part is one byte of `i`: 11999 gives 10.0.46.223. The
    // second ask in the loop comes from one fixed address 12000 times.
    const std::string address = fmt::format("10.{}.{}.{}", i >> 16 & 255, i >> 8 & 255, i & 255);
    ++statuses[challenge(std::nullopt, address).status];
    ++statuses[challenge(std::nullopt, "10.255.255.255").status];
  }
  // 700 agents with 8 rounds give 5600 fetched challenges and 5600 refusals; the anonymous asks
  // add 2 * 12000 more with status 200.
  EXPECT_EQ(statuses, (std::map<unsigned, int>{{200, 700 * 8 + 24000}, {402, 700 * 8}}));

  auto [agent, token] = host();
  const std::string send_body =
      R"({"msg_type":"ADVERTISE","recipient":null,"conversation_id":")" + std::string(32, 'b') + R"(","payload_hex":""})";
  api::Response refused = h->call(api::hosted_send, json_post("/hosted/send", send_body, token));
  ASSERT_EQ(refused.status, 402u) << refused.body;
  EXPECT_EQ(header(refused, "X-MPP-Amount"), "1000000");
  EXPECT_EQ(challenge(token).status, 200u);
  EXPECT_EQ(challenge(std::nullopt, "10.255.255.255").status, 200u);

  const services::mpp::MppChallenge c = challenge_of(refused);
  rpc.pays("paid", c, kFee, {c.reference});
  now = kT + 4;
  api::Response r = verify("paid", c.reference, agent, token);
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(h->call(api::hosted_send, json_post("/hosted/send", send_body, token)).status, 204u);
  // One of the crowd's is still good for its agent.
  const auto& [last_agent, last_token] = crowd.back();
  EXPECT_EQ(verify("sig-unknown", crowd_reference, last_agent, last_token).body,
            R"({"error":"payment verification failed"})");
}

// What "/mpp/verify" answers for references this node did not issue as
// they stand: made up, altered, another node's, another agent's, too old.
TEST_F(Mpp, ForgedAlteredAndExpiredReferencesAreRefused) {
  auto [agent, token] = host();
  auto [other, other_token] = host();
  const services::mpp::MppChallenge mine = challenge_of(*gate(agent));
  const services::mpp::MppChallenge theirs = challenge_of(*gate(other));
  // The same terms under another node's key.
  ApiHarness elsewhere(api_test::with_config({.rpc_url = rpc.server.url("/"), .api_secret = kSecret}));
  // Config, time and agent match those of `mine`, so the key is the only thing that differs.
  const services::mpp::MppChallenge foreign = elsewhere.state()->mpp_key.generate_challenge(config, kT, agent);
  // Swaps one character for another of the base58 alphabet, '2' for '3' and anything else for '2'.
  // The result always differs and still decodes as base58, so the refusal is not a matter of
  // spelling.
  auto altered = [](std::string reference, std::size_t at) {
    reference[at] = reference[at] == '2' ? '3' : '2';
    return reference;
  };
  std::array<uint8_t, 32> zeros{};
  const struct {
    const char* name;
    std::string reference;
    // The clock for the row. The last four rows use the same untouched reference and differ only
    // in this time.
    std::uint64_t at;
    std::string error;
  } cases[] = {
      {"made up", solana::PublicKey(zeros).to_base58(), kT, "challenge not found or expired"},
      {"altered at its start", altered(mine.reference, 0), kT, "challenge not found or expired"},
      {"altered in the middle", altered(mine.reference, 20), kT, "challenge not found or expired"},
      {"altered at its end", altered(mine.reference, mine.reference.size() - 1), kT,
       "challenge not found or expired"},
      {"not base58", "0" + mine.reference.substr(1), kT, "challenge not found or expired"},
      {"another node's", foreign.reference, kT, "challenge not found or expired"},
      {"another agent's", theirs.reference, kT, "challenge not found or expired"},
      {"its own, at its expiry", mine.reference, kT + 120, "payment verification failed"},
      {"its own, a second late", mine.reference, kT + 121, "challenge expired"},
      {"its own, 180 s after issue", mine.reference, kT + 180, "challenge expired"},
      {"its own, 181 s after issue", mine.reference, kT + 181, "challenge not found or expired"},
  };
  for (const auto& c : cases) {
    // Rows share one harness and one agent; a refused proof changes nothing for the rows after it.
    now = c.at;
    api::Response r = verify("sig-unknown", c.reference, agent, token);
    EXPECT_EQ(r.status, 402u) << c.name;
    EXPECT_EQ(r.body, (json{{"error", c.error}}.dump())) << c.name;
  }
  // The one lookup is the row at kT + 120: expires_at itself still counts as in time.
  EXPECT_EQ(rpc.asked_count(), 1u) << "only the good one goes to the chain";
}

// A ledger full of agents inside their paid day issues no challenge, so
// nobody pays for a payment that could not be recorded; a challenge issued
// while there was room still pays, and drops nobody.
TEST_F(Mpp, AFullPaymentTableIssuesNoChallengeAndDropsNoPaidAgent) {
  auto [agent, token] = host();
  // Issued before the table is filled, because afterwards the gate gives out no more challenges.
  const services::mpp::MppChallenge c = challenge_of(*gate(agent));
  const std::size_t capacity = services::mpp::PaymentLedger::kCapacity;
  // Fills the ledger directly, without proofs. Agent ids are 64 hex digits, and each entry has its
  // own signature and reference so that none is turned down as a repeat. All are paid from kT, so
  // they run out together.
  for (std::size_t i = 0; i < capacity; ++i)
    ASSERT_EQ(h->state()->mpp_paid.accept(fmt::format("{:064x}", i), fmt::format("sig{}", i), fmt::format("ref{}", i),
                                          kT),
              services::mpp::PaymentLedger::Acceptance::accepted);
  // The earliest entry, the one that dropping the oldest to make room would hit first.
  const std::string first = fmt::format("{:064x}", 0);

  auto [late, late_token] = host();
  auto refused = gate(late);
  ASSERT_TRUE(refused);
  // 503 and not 402: the agent is told that it cannot pay now, and gets no terms to pay on.
  EXPECT_EQ(refused->status, 503u);
  EXPECT_EQ(refused->body, R"({"error":"payment table full"})");
  EXPECT_EQ(challenge().body, R"({"error":"payment table full"})");
  EXPECT_EQ(challenge(late_token).status, 503u);
  EXPECT_FALSE(gate(first)) << "a paid agent passes";

  rpc.pays("paid", c, kFee, {c.reference});
  EXPECT_EQ(verify("paid", c.reference, agent, token).status, 200u);
  EXPECT_FALSE(gate(agent));
  EXPECT_FALSE(gate(first)) << "still paid: nobody was dropped for the late payment";
  // The used signatures are kept too; if one were forgotten, its transaction could pay a second
  // time.
  EXPECT_TRUE(h->state()->mpp_paid.signature_used("sig0"));

  // When the day of the filling payments is over, challenges are issued again.
  now = kT + 86400;
  // At exactly kT + 86400 the filling payments are over, so the table has room and the unpaid
  // agent gets a normal 402 again.
  auto again = gate(late);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 402u);
}

}  // namespace
