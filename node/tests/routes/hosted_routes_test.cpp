/*
 * Tests the hosted-agent routes by calling their handlers through a harness and then looking at
 * the answer, the session table and the queue to the node loop. Registration yields an agent id
 * and a bearer token. With that token the send and negotiation calls put signed envelopes on the
 * queue, while the inbox call answers a WebSocket upgrade and then streams envelopes pushed as
 * inbound. The nonce lives in the session and grows across calls, so a test that checks nonces has
 * to count the accepted sends before it.
 */
#include "routes/hosted_routes.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "routes/hosted_inbox.hpp"
#include "routes/hosted_session.hpp"
#include "node_loop_fake.hpp"

namespace {

using api_test::ApiHarness;
using api_test::json_post;

using api_test::kSecret;
// A well-formed id of 32 bytes in hex that these tests never register, so it serves as the address
// of some other agent.
const std::string kAgent = std::string(64, 'a');
// 32 hex digits make the 16 bytes that a conversation id must have.
const std::string kConv = std::string(32, 'b');

// Builds the JSON text of a send request, with an absent recipient written as null. The values are
// pasted in without escaping, so they must hold no quotes or backslashes if the text is to stay
// valid JSON.
std::string hosted_body(std::string_view type, std::optional<std::string> recipient, std::string_view conv,
                        std::string_view payload_hex) {
  std::string r = recipient ? "\"" + *recipient + "\"" : "null";
  return "{\"msg_type\":\"" + std::string(type) + "\",\"recipient\":" + r + ",\"conversation_id\":\"" +
         std::string(conv) + "\",\"payload_hex\":\"" + std::string(payload_hex) + "\"}";
}

// Registers one hosted agent before each test, on a harness with a master secret because
// registration is refused without one. GoogleTest makes a new fixture object per test, so nonces,
// windows and sessions do not carry over from one test to the next.
struct Hosted : ::testing::Test {
  ApiHarness h{api_test::with_secret(kSecret)};
  std::string token;
  std::string agent;

  void SetUp() override {
    api::Response r = h.call(api::hosted_register, json_post("/hosted/register", ""));
    ASSERT_EQ(r.status, 200u) << r.body;
    // Both values are 64 hex digits, so the body is the empty template plus 128 characters. This
    // has to hold before the fixed offsets below can be used.
    ASSERT_EQ(r.body.size(), std::string(R"({"agent_id":"","token":""})").size() + 128);
    // The id begins after the 13 characters of {"agent_id":" and the token after the 11 characters
    // of ","token":" that follow the id, so at 13 + 64 + 11 = 88.
    agent = r.body.substr(13, 64);
    token = r.body.substr(13 + 64 + 11, 64);
    // Putting the body together again from the two cuts shows that the offsets were right and that
    // there is no further field.
    ASSERT_EQ(r.body, "{\"agent_id\":\"" + agent + "\",\"token\":\"" + token + "\"}");
  }
  // Empties the node loop's queue without waiting and returns the envelopes in the order they were
  // sent. A later call returns just what was queued since.
  std::vector<protocol::Envelope> queued() {
    std::vector<protocol::Envelope> out;
    while (auto e = h.parts.hosted_rx.try_receive()) out.push_back(std::move(*e));
    return out;
  }
  // Looks the session up by token at each call, and the reference is to the live entry, so a test
  // can change its clock or window for the next request. at() throws once the session is removed,
  // so call this while it still exists.
  api::HostedSession& session() { return h.state()->hosted_sessions->sessions.at(token); }
};

TEST(HostedRegister, NeedsAMasterSecret) {
  ApiHarness h;
  api::Response r = h.call(api::hosted_register, json_post("/hosted/register", ""));
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.body, R"({"error":"hosting requires api_secret"})");
  // The missing secret is found before the request is counted, so the refusal uses no place in the
  // registration window.
  EXPECT_EQ(h.state()->hosted_register_window.snapshot().count, 0u);
}

TEST(HostedRegister, WindowOf60) {
  ApiHarness h(api_test::with_secret(kSecret));
  for (int i = 0; i < 60; ++i) ASSERT_EQ(h.call(api::hosted_register, json_post("/hosted/register", "")).status, 200u);
  api::Response r = h.call(api::hosted_register, json_post("/hosted/register", ""));
  EXPECT_EQ(r.status, 429u);
  EXPECT_EQ(r.body, R"({"error":"registration rate limit exceeded"})");
  // The refused 61st request must not leave a session behind.
  EXPECT_EQ(h.state()->hosted_sessions->sessions.size(), 60u);
}

TEST(HostedPing, AnswersAlways) {
  // This harness has no secret and the request has no token, so the answer can depend on neither.
  ApiHarness h;
  api::Response r = h.call(api::hosted_ping, api_test::get("/hosted/ping"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"ok":true})");
}

// Pins which refusal wins when a request has more than one thing wrong: JSON syntax and shape
// first, then the presence of a Bearer header, then the fields, and the token look-up after the
// type check. Changing that order changes what clients see, even if each single check stays the
// same.
TEST_F(Hosted, SendRefusalsInCheckOrder) {
  const std::string unknown = std::string(64, 'f');
  // The header is added by hand because the scheme has to be spelled in lower case, which counts
  // as no Bearer token.
  api::Request lower = json_post("/hosted/send", hosted_body("DELIVER", kAgent, kConv, ""));
  lower.headers.push_back({"Authorization", "bearer " + token});
  // The sizes sit just beside a limit. 63 digits are odd and so invalid hex, while 62 decode to 31
  // bytes and fail on length. The payload of 131073 letters z is both too long and not hex, and
  // the 413 shows that its length is checked first. The body without payload_hex lacks a recipient
  // too, yet the error names payload_hex alone.
  const struct {
    std::string name;
    api::Request req;
    unsigned status;
    std::string body;
  } cases[] = {
      {"syntax before token", json_post("/hosted/send", "[1,"), 400, "Failed to parse the request body as JSON", },
      {"short array", json_post("/hosted/send", R"(["PROPOSE",null,"x"])", token), 422,
       "Failed to deserialize the JSON body into the target type: invalid length 3, expected struct "
       "HostedSendRequest with 4 elements"},
      {"missing payload_hex", json_post("/hosted/send", R"({"msg_type":"x","conversation_id":"x"})", token), 422,
       "Failed to deserialize the JSON body into the target type: missing field `payload_hex`"},
      {"no token", json_post("/hosted/send", hosted_body("BEACON", kAgent, kConv, "")), 401,
       R"({"error":"missing Bearer token"})"},
      {"lower-case scheme", lower, 401, R"({"error":"missing Bearer token"})"},
      {"fields before the token look-up", json_post("/hosted/send", hosted_body("NOPE", kAgent, kConv, ""), unknown),
       400, R"({"error":"unknown msg_type: NOPE"})"},
      {"beacon", json_post("/hosted/send", hosted_body("beacon", kAgent, kConv, ""), token), 400,
       R"({"error":"unknown msg_type: beacon"})"},
      {"bounty", json_post("/hosted/send", hosted_body("BOUNTY", kAgent, kConv, ""), token), 400,
       R"({"error":"unknown msg_type: BOUNTY"})"},
      {"no recipient", json_post("/hosted/send", hosted_body("DELIVER", std::nullopt, kConv, ""), token), 400,
       R"({"error":"recipient required for bilateral messages"})"},
      {"63 digits", json_post("/hosted/send", hosted_body("DELIVER", std::string(63, 'a'), kConv, ""), token), 400,
       R"({"error":"recipient: invalid hex"})"},
      {"62 digits", json_post("/hosted/send", hosted_body("DELIVER", std::string(62, 'a'), kConv, ""), token), 400,
       R"({"error":"recipient must be 32 bytes"})"},
      {"conv hex", json_post("/hosted/send", hosted_body("DELIVER", kAgent, "xyz", ""), token), 400,
       R"({"error":"conversation_id: invalid hex"})"},
      {"conv length", json_post("/hosted/send", hosted_body("DELIVER", kAgent, std::string(30, 'b'), ""), token), 400,
       R"({"error":"conversation_id must be 16 bytes"})"},
      {"payload length", json_post("/hosted/send", hosted_body("DELIVER", kAgent, kConv, std::string(131073, 'z')), token),
       413, R"({"error":"payload_hex: exceeds maximum envelope size"})"},
      {"payload hex", json_post("/hosted/send", hosted_body("DELIVER", kAgent, kConv, "abc"), token), 400,
       R"({"error":"payload_hex: invalid hex"})"},
      // 65536 bytes fit the text limit but no node accepts the envelope.
      {"envelope too large", json_post("/hosted/send", hosted_body("DELIVER", kAgent, kConv, std::string(131072, 'a')), token),
       413, R"({"error":"payload_hex: exceeds maximum envelope size"})"},
      {"unknown token", json_post("/hosted/send", hosted_body("DELIVER", kAgent, kConv, ""), unknown), 401,
       R"({"error":"invalid token"})"},
  };
  for (const auto& c : cases) {
    api::Response r = h.call(api::hosted_send, c.req);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body.substr(0, c.body.size()), c.body) << c.name;
    // A syntax error carries further parser detail after the fixed text, so just its beginning is
    // compared. The other bodies must match in full.
    if (c.body.rfind("Failed to parse", 0) != 0) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
  }
  EXPECT_TRUE(queued().empty());
  // No refusal may use up a nonce or count against the session's window, not even the oversized
  // envelope sent with a good token.
  EXPECT_EQ(session().nonce, 0u);
  EXPECT_EQ(session().rate_window.count, 0u);
}

TEST_F(Hosted, SendSignsAndQueues) {
  // The type is accepted in lower case and the payload hex in upper case.
  api::Response r = h.call(api::hosted_send, json_post("/hosted/send", hosted_body("deliver", kAgent, kConv, "00FF"), token));
  EXPECT_EQ(r.status, 204u);
  EXPECT_TRUE(r.body.empty());
  // FEEDBACK goes by gossip: the recipient is ignored and the payload sent as is.
  h.state().set_current_slot(99);
  // "xyz" would be invalid hex for a bilateral message. Here it passes, and the envelope gets the
  // all-zero recipient checked below.
  r = h.call(api::hosted_send, json_post("/hosted/send", hosted_body("feedback", "xyz", kConv, "7b7d"), token));
  EXPECT_EQ(r.status, 204u);
  auto envs = queued();
  ASSERT_EQ(envs.size(), 2u);
  EXPECT_EQ(envs[0].msg_type, protocol::MsgType::DELIVER);
  EXPECT_EQ(base::to_hex(envs[0].sender), agent);
  EXPECT_EQ(base::to_hex(envs[0].recipient), kAgent);
  EXPECT_EQ(base::to_hex(envs[0].conversation_id), kConv);
  EXPECT_EQ(envs[0].payload, base::Bytes({0x00, 0xff}));
  EXPECT_EQ(envs[0].nonce, 1u);
  // The slot is taken when the request is handled: this envelope was queued before the slot was
  // set to 99 and keeps 0, although it is read afterwards.
  EXPECT_EQ(envs[0].slot, 0u);
  EXPECT_TRUE(envs[0].validate(0, envs[0].sender, protocol::now_micros()).has_value());
  EXPECT_EQ(envs[1].msg_type, protocol::MsgType::FEEDBACK);
  EXPECT_EQ(envs[1].recipient, api::AgentId{});
  // The hex 7b7d is the two characters { and }, with nothing put before or after them.
  EXPECT_EQ(envs[1].payload, base::Bytes({'{', '}'}));
  EXPECT_EQ(envs[1].nonce, 2u);
  EXPECT_EQ(envs[1].slot, 99u);
}

// Walks one session through its refusals in turn. The order matters: the window must be reset
// before the closed queue can be reached, and the expiry step comes last because it removes the
// session.
TEST_F(Hosted, SessionWindowExpiryAndClosedQueue) {
  const auto send = [&] {
    return h.call(api::hosted_send, json_post("/hosted/send", hosted_body("PROPOSE", kAgent, kConv, ""), token));
  };
  for (int i = 0; i < 60; ++i) ASSERT_EQ(send().status, 204u);
  api::Response r = send();
  EXPECT_EQ(r.status, 429u);
  EXPECT_EQ(r.body, R"({"error":"rate limit exceeded"})");
  // The 61st request was turned away before it took a number.
  EXPECT_EQ(session().nonce, 60u);
  // A closed queue still spends the number.
  session().rate_window = {api::now_secs(), 0};
  h.parts.hosted_rx.close();
  r = send();
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, R"({"error":"node loop unavailable"})");
  EXPECT_EQ(session().nonce, 61u);
  // Seven days old: refused once and removed.
  session().created_at = api::now_secs() - 604800;
  r = send();
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.body, R"({"error":"session expired"})");
  r = send();
  EXPECT_EQ(r.body, R"({"error":"invalid token"})");
}

// Runs propose, counter and accept through one session and reads the queued envelopes back, then
// checks refusals that must leave the nonce where it was.
TEST_F(Hosted, Negotiation) {
  const std::string propose = "{\"recipient\":\"" + kAgent + "\",\"message\":\"" + std::string(10000, 'm') + "\"}";
  api::Response r = h.call(api::hosted_negotiate_propose, json_post("/hosted/negotiate/propose", propose, token));
  ASSERT_EQ(r.status, 200u) << r.body;
  ASSERT_EQ(r.body.size(), std::string(R"({"conversation_id":""})").size() + 32);
  // The id starts after the 20 characters of {"conversation_id":". The request named no
  // conversation, so the route made this one.
  const std::string conv = r.body.substr(20, 32);
  // An id given by the caller comes back letter for letter, not turned into lower case.
  const std::string upper(32, 'B');
  r = h.call(api::hosted_negotiate_propose,
             json_post("/hosted/negotiate/propose",
                       "{\"recipient\":\"" + kAgent + "\",\"conversation_id\":\"" + upper + "\",\"message\":\"\"}", token));
  EXPECT_EQ(r.body, "{\"conversation_id\":\"" + upper + "\"}");
  // Neither max_rounds nor message is given, so the payload below shows their defaults, 2 and the
  // empty string.
  const std::string counter = "{\"recipient\":\"" + kAgent + "\",\"conversation_id\":\"" + kConv +
                              "\",\"amount_usdc_micro\":5,\"round\":2}";
  r = h.call(api::hosted_negotiate_counter, json_post("/hosted/negotiate/counter", counter, token));
  EXPECT_EQ(r.status, 204u);
  r = h.call(api::hosted_negotiate_accept,
             json_post("/hosted/negotiate/accept",
                       "{\"recipient\":\"" + kAgent + "\",\"conversation_id\":\"" + kConv + "\",\"amount_usdc_micro\":5}",
                       token));
  EXPECT_EQ(r.status, 204u);
  auto envs = queued();
  ASSERT_EQ(envs.size(), 4u);
  EXPECT_EQ(envs[0].msg_type, protocol::MsgType::PROPOSE);
  EXPECT_EQ(base::to_hex(envs[0].conversation_id), conv);
  EXPECT_EQ(envs[2].msg_type, protocol::MsgType::COUNTER);
  // The JSON text starts after the first 16 bytes of the payload, which are skipped here.
  EXPECT_EQ(std::string(envs[2].payload.begin() + 16, envs[2].payload.end()), R"({"max_rounds":2,"message":"","round":2})");
  EXPECT_EQ(envs[3].msg_type, protocol::MsgType::ACCEPT);
  EXPECT_EQ(envs[3].nonce, 4u);

  // In the first row with a token, the recipient "zz" is bad as well, but the round is reported,
  // so the round is checked first. A max_rounds of 0 leaves the empty range [1, 0], which refuses
  // round 1 too. 66 digits are valid hex but 33 bytes. The message of 70000 characters is too
  // large, whereas the 10000 above went through.
  const struct {
    api::Handler handler;
    std::string body;
    std::optional<std::string> token;
    unsigned status;
    std::string error;
  } refusals[] = {
      {api::hosted_negotiate_counter, counter, std::nullopt, 401, R"({"error":"missing Bearer token"})"},
      {api::hosted_negotiate_counter,
       "{\"recipient\":\"zz\",\"conversation_id\":\"" + kConv + "\",\"amount_usdc_micro\":5,\"round\":0}", token, 400,
       R"({"error":"round 0 is out of range [1, 2]"})"},
      {api::hosted_negotiate_counter,
       "{\"recipient\":\"" + kAgent + "\",\"conversation_id\":\"" + kConv + "\",\"amount_usdc_micro\":5,\"round\":1,\"max_rounds\":0}",
       token, 400, R"({"error":"round 1 is out of range [1, 0]"})"},
      {api::hosted_negotiate_accept,
       "{\"recipient\":\"" + std::string(66, 'a') + "\",\"conversation_id\":\"" + kConv + "\",\"amount_usdc_micro\":5}",
       token, 400, R"({"error":"recipient: invalid hex or not 32 bytes"})"},
      {api::hosted_negotiate_accept,
       "{\"recipient\":\"" + kAgent + "\",\"conversation_id\":\"" + std::string(30, 'b') + "\",\"amount_usdc_micro\":5}",
       token, 400, R"({"error":"conversation_id: invalid hex or not 16 bytes"})"},
      {api::hosted_negotiate_propose,
       "{\"recipient\":\"" + kAgent + "\",\"message\":\"" + std::string(70000, 'm') + "\"}", token, 413,
       R"({"error":"payload_hex: exceeds maximum envelope size"})"},
      {api::hosted_negotiate_accept,
       "{\"recipient\":\"" + kAgent + "\",\"conversation_id\":\"" + kConv + "\",\"amount_usdc_micro\":5}",
       std::string(64, '0'), 401, R"({"error":"invalid token"})"},
  };
  for (const auto& c : refusals) {
    api::Response rr = h.call(c.handler, json_post("/hosted/negotiate", c.body, c.token));
    EXPECT_EQ(rr.status, c.status) << c.error;
    EXPECT_EQ(rr.body, c.error);
  }
  // Four messages were accepted above, and none of the refusals added to that.
  EXPECT_EQ(session().nonce, 4u);
}

// The hosted inbox: only envelopes addressed to the agent, error frames when
// the session is unknown or gone.
struct HostedInbox : Hosted {
  // Builds an inbound envelope signed by a new random key, so the sender is a different one each
  // time; tests tell envelopes apart by nonce. recipient_hex must be 64 hex digits, as the decoded
  // bytes fill a fixed-size id.
  protocol::Envelope envelope_to(const std::string& recipient_hex, std::uint64_t nonce) {
    auto key = protocol::ed25519::SigningKey::generate();
    api::AgentId recipient{};
    auto bytes = base::from_hex(recipient_hex);
    std::copy(bytes->begin(), bytes->end(), recipient.begin());
    return protocol::Envelope::build(protocol::MsgType::PROPOSE, key.public_key(), recipient, 1, nonce,
                                     protocol::ConversationId{}, base::Bytes{1}, key);
  }
  // Asks for the inbox with the token in the Authorization header, in the query text, or in
  // neither. A 101 is just the accepted switch: the stream itself runs after start_stream.
  api::Response upgrade(std::optional<std::string> header_token, std::string query = {}) {
    api::Request req = api_test::ws_get("/ws/hosted/inbox", std::move(query));
    if (header_token) req.headers.push_back({"Authorization", "Bearer " + *header_token});
    return h.call(api::ws_hosted_inbox_handler, req);
  }
};

// Runs the same check with the token in the header and then in the query. Of nonces 1 to 4, the
// second goes to another agent and the third to the all-zero id, so frames for 1 and 4 are
// expected, in that order.
TEST_F(HostedInbox, DeliversOnlyItsAgentsEnvelopes) {
  for (bool by_query : {false, true}) {
    api::Response r = by_query ? upgrade(std::nullopt, "token=" + token) : upgrade(token);
    ASSERT_EQ(r.status, 101u) << r.body;
    api_test::FakeWs ws;
    auto done = api_test::start_stream(h, r, ws);
    h.state().push_inbound(envelope_to(agent, 1), 5);
    h.state().push_inbound(envelope_to(kAgent, 2), 5);                // another agent
    h.state().push_inbound(envelope_to(std::string(64, '0'), 3), 5);  // gossip
    h.state().push_inbound(envelope_to(agent, 4), 6);
    h.poll();
    ASSERT_EQ(ws.frames.size(), 2u);
    EXPECT_NE(ws.frames[0].find("\"recipient\":\"" + agent + "\""), std::string::npos);
    EXPECT_NE(ws.frames[0].find("\"nonce\":1,"), std::string::npos);
    EXPECT_NE(ws.frames[1].find("\"nonce\":4,"), std::string::npos);
    EXPECT_FALSE(*done);
    // The stream finds out that the socket is broken when it next has a frame to write, so one
    // more envelope for this agent is needed to end it.
    ws.broken = true;
    h.state().push_inbound(envelope_to(agent, 5), 6);
    h.poll();
    EXPECT_TRUE(*done);
  }
}

// An envelope that comes once the switch is answered, before the stream's
// task first runs, still reaches the agent.
TEST_F(HostedInbox, AnEnvelopeBeforeTheTaskFirstRunsIsNotMissed) {
  api::Response r = upgrade(token);
  ASSERT_EQ(r.status, 101u) << r.body;
  // Pushed between the 101 answer and start_stream. The frame is there without a poll, so the
  // stream has to cover envelopes from the moment of the answer, not from its own first run.
  h.state().push_inbound(envelope_to(agent, 1), 5);
  api_test::FakeWs ws;
  auto done = api_test::start_stream(h, r, ws);
  ASSERT_EQ(ws.frames.size(), 1u);
  EXPECT_NE(ws.frames[0].find("\"nonce\":1,"), std::string::npos);
  ws.broken = true;
  h.state().push_inbound(envelope_to(agent, 2), 5);
  h.poll();
  EXPECT_TRUE(*done);
}

TEST_F(HostedInbox, ErrorFrames) {
  api::Response r = upgrade(std::nullopt);
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.body, R"({"error":"missing Bearer token"})");
  // Two token parameters are refused outright, not settled by taking the first or the last.
  r = upgrade(std::nullopt, "token=a&token=b");
  EXPECT_EQ(r.status, 400u);

  // An unknown token, also the empty one, is upgraded and then told.
  for (std::string t : {std::string(64, '1'), std::string()}) {
    r = upgrade(t);
    ASSERT_EQ(r.status, 101u);
    api_test::FakeWs ws;
    auto done = api_test::start_stream(h, r, ws);
    EXPECT_TRUE(*done);
    EXPECT_EQ(ws.frames, std::vector<std::string>{R"({"error":"invalid token"})"});
  }

  // Removed while open: the next record of any agent ends the stream.
  r = upgrade(token);
  api_test::FakeWs ws;
  auto done = api_test::start_stream(h, r, ws);
  {
    // The table is changed under its own mutex.
    std::unique_lock lock(h.state()->hosted_sessions->mutex);
    h.state()->hosted_sessions->sessions.erase(token);
  }
  // This envelope is for another agent and would not be delivered. It still ends the stream, so
  // the session must be looked up before the recipient is compared.
  h.state().push_inbound(envelope_to(kAgent, 1), 5);
  h.poll();
  EXPECT_TRUE(*done);
  EXPECT_EQ(ws.frames, std::vector<std::string>{R"({"error":"session expired"})"});
}

// Unlike a send, which removes an expired session, opening the inbox reports the expiry and leaves
// the entry in the table.
TEST_F(HostedInbox, ExpiredSessionIsToldAndKept) {
  session().created_at = api::now_secs() - 604800;
  api::Response r = upgrade(token);
  ASSERT_EQ(r.status, 101u);
  api_test::FakeWs ws;
  auto done = api_test::start_stream(h, r, ws);
  EXPECT_TRUE(*done);
  EXPECT_EQ(ws.frames, std::vector<std::string>{R"({"error":"session expired"})"});
  EXPECT_EQ(h.state()->hosted_sessions->sessions.count(token), 1u);
}

}  // namespace
