/*
 * Calls the envelope-send handler directly, not through the router, and checks both its HTTP
 * answer and what reaches the harness's node loop. A request passes body parsing, the token check,
 * the shared send window, and then the checks of type, recipient, conversation and payload before
 * it is queued for the loop, whose reply becomes the response. The tests follow that path:
 * refusals first, then the payload rewriting for DELIVER and FEEDBACK, then the loop's answers,
 * and last the window shared with negotiation and topic broadcasts. The harness must have its loop
 * started before a call that is expected to be answered by it.
 */
#include "routes/send_envelope.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "routes/negotiate_routes.hpp"
#include "routes/topic_broadcast.hpp"
#include "api_test_server.hpp"
#include "http/client.hpp"
#include "http/fake_server.hpp"
#include "node_loop_fake.hpp"
#include "protocol/payload.hpp"
#include "support/run_coroutine.hpp"
#include "services/aggregator_blob_delivery.hpp"

namespace {

using api_test::ApiHarness;
using api_test::json_post;
using api_test::LoopMode;

using api_test::kSecret;
// Ids travel as hex, two digits a byte: 64 digits give the 32 bytes of an agent id, and the 32
// digits below give the 16 bytes of a conversation id.
const std::string kRecipientAgent = std::string(64, 'a');
const std::string kEnvelopeConv = std::string(32, 'b');

// Builds the JSON by plain concatenation with no escaping, so arguments must not hold quotes,
// backslashes or control characters. A missing recipient becomes an unquoted null, which keeps the
// field present; an empty string would be a different case.
std::string send_body(std::string_view msg_type, std::optional<std::string> recipient, std::string_view conv,
                      std::string_view payload_b64) {
  std::string r = recipient ? "\"" + *recipient + "\"" : "null";
  return "{\"msg_type\":\"" + std::string(msg_type) + "\",\"recipient\":" + r + ",\"conversation_id\":\"" +
         std::string(conv) + "\",\"payload_b64\":\"" + std::string(payload_b64) + "\"}";
}

using api_test::b64;

// One request and the answer it must get. With prefix set, only the first body.size() characters
// are compared, so the parser's own detail after them is free to vary.
struct Refusal {
  std::string name;
  api::Request request;
  unsigned status;
  std::string body;  // exact, or a prefix for the framework's texts
  bool prefix = false;
};

// Every refusal, in the order the checks run: each case is valid up to the
// check it fails.
TEST(SendEnvelope, RefusalsInCheckOrder) {
  // Relies on json_post putting Content-Type first in the header list; if that order changes, this
  // overwrites some other header and the case no longer gives 415.
  api::Request no_json = json_post("/envelopes/send", send_body("PROPOSE", kRecipientAgent, kEnvelopeConv, ""), kSecret);
  no_json.headers[0].value = "text/plain";
  // One character over the longest accepted text: 87384 base64 characters are 21846 groups of
  // four, or 65538 bytes. The '!' is not in the base64 alphabet, so a 413 for this string shows
  // that the length is judged before decoding, and the same character at 87384 gives the decoding
  // error instead.
  const std::string big(87385, '!');
  // Several cases carry a second, later fault to prove the order. The missing recipient comes with
  // the bad conversation id "zz", and the bad conversation ids come with the oversized payload,
  // yet the earlier fault is the one reported. BEACON without a token gives 401, not the unknown
  // type. The large DELIVER is the reverse: 65400 bytes encode to 87200 characters, which pass the
  // text limit and decode, and only the envelope size refuses them.
  const Refusal cases[] = {
      {"content type", no_json, 415, "Expected request with `Content-Type: application/json`"},
      {"syntax", json_post("/envelopes/send", "{", kSecret), 400, "Failed to parse the request body as JSON", true},
      {"missing field", json_post("/envelopes/send", R"({"msg_type":"PROPOSE","conversation_id":"x"})", kSecret), 422,
       "Failed to deserialize the JSON body into the target type: missing field `payload_b64`"},
      {"short array", json_post("/envelopes/send", R"(["PROPOSE",null,"x"])", kSecret), 422,
       "Failed to deserialize the JSON body into the target type: invalid length 3, expected struct "
       "SendEnvelopeRequest with 4 elements"},
      {"no token", json_post("/envelopes/send", send_body("BEACON", kRecipientAgent, kEnvelopeConv, "")), 401,
       R"({"error":"unauthorized"})"},
      {"wrong token", json_post("/envelopes/send", send_body("BEACON", kRecipientAgent, kEnvelopeConv, ""), "s3cre"), 401,
       R"({"error":"unauthorized"})"},
      {"beacon", json_post("/envelopes/send", send_body("BEACON", kRecipientAgent, kEnvelopeConv, ""), kSecret), 400,
       R"({"error":"unknown msg_type: BEACON"})"},
      {"bounty", json_post("/envelopes/send", send_body("BOUNTY", kRecipientAgent, kEnvelopeConv, ""), kSecret), 400,
       R"({"error":"unknown msg_type: BOUNTY"})"},
      {"leading space", json_post("/envelopes/send", send_body(" PROPOSE", kRecipientAgent, kEnvelopeConv, ""), kSecret), 400,
       R"({"error":"unknown msg_type:  PROPOSE"})"},
      {"no recipient", json_post("/envelopes/send", send_body("propose", std::nullopt, "zz", ""), kSecret), 400,
       R"({"error":"recipient required for bilateral messages"})"},
      {"63 digits", json_post("/envelopes/send", send_body("PROPOSE", std::string(63, 'a'), "zz", ""), kSecret), 400,
       R"({"error":"recipient: invalid hex"})"},
      {"62 digits", json_post("/envelopes/send", send_body("PROPOSE", std::string(62, 'a'), "zz", ""), kSecret), 400,
       R"({"error":"recipient must be 32 bytes"})"},
      {"conv hex", json_post("/envelopes/send", send_body("PROPOSE", kRecipientAgent, "zz", big), kSecret), 400,
       R"({"error":"conversation_id: invalid hex"})"},
      {"conv length", json_post("/envelopes/send", send_body("PROPOSE", kRecipientAgent, std::string(30, 'b'), big), kSecret),
       400, R"({"error":"conversation_id must be 16 bytes"})"},
      {"payload length", json_post("/envelopes/send", send_body("PROPOSE", kRecipientAgent, kEnvelopeConv, big), kSecret), 413,
       R"({"error":"payload_b64: exceeds maximum envelope size"})"},
      {"87384 passes the length check",
       json_post("/envelopes/send", send_body("PROPOSE", kRecipientAgent, kEnvelopeConv, std::string(87384, '!')), kSecret), 400,
       R"({"error":"payload_b64: invalid base64"})"},
      {"no padding", json_post("/envelopes/send", send_body("PROPOSE", kRecipientAgent, kEnvelopeConv, "QQ"), kSecret), 400,
       R"({"error":"payload_b64: invalid base64"})"},
      {"unused bits", json_post("/envelopes/send", send_body("PROPOSE", kRecipientAgent, kEnvelopeConv, "QR=="), kSecret), 400,
       R"({"error":"payload_b64: invalid base64"})"},
      {"url-safe", json_post("/envelopes/send", send_body("PROPOSE", kRecipientAgent, kEnvelopeConv, "-_-_"), kSecret), 400,
       R"({"error":"payload_b64: invalid base64"})"},
      // An envelope no node would accept is refused instead of reported sent.
      {"deliver too large",
       json_post("/envelopes/send",
                 send_body("DELIVER", kRecipientAgent, kEnvelopeConv, base::base64::encode(base::Bytes(65400, 7))), kSecret),
       413, R"({"error":"payload_b64: exceeds maximum envelope size"})"},
      {"feedback shortcut needs a target",
       json_post("/envelopes/send", send_body("FEEDBACK", std::nullopt, kEnvelopeConv, b64(R"({"score":5})")), kSecret), 400,
       R"({"error":"recipient required for bilateral messages"})"},
      {"feedback shortcut target hex",
       json_post("/envelopes/send", send_body("FEEDBACK", "xyz", kEnvelopeConv, b64(R"({"score":5})")), kSecret), 400,
       R"({"error":"recipient: invalid hex"})"},
  };
  for (const auto& c : cases) {
    // A new harness for each case keeps the send window and the queue free of what earlier cases
    // did.
    ApiHarness h(api_test::with_secret(kSecret));
    // The loop runs although no case should reach it, so a request that slipped past its check
    // would show up in the queue below instead of just hanging.
    h.start_loop();
    api::Response r = h.call(api::send_envelope, c.request);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.prefix) {
      EXPECT_EQ(r.body.substr(0, c.body.size()), c.body) << c.name;
    } else {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
    // A refusal must leave no trace: an error status with a queued envelope would mean the node
    // sends what it told the client it did not.
    EXPECT_TRUE(h.queued.empty()) << c.name;
  }
}

TEST(SendEnvelope, QueuesWhatTheRequestNames) {
  // The bytes 0 to 15 give the hex 000102…0e0f, which contains letters, so upper-casing it really
  // tests that the id is read without regard to case. The type is sent in mixed case for the same
  // reason.
  base::Bytes conv(16);
  for (size_t i = 0; i < 16; ++i) conv[i] = static_cast<uint8_t>(i);
  const std::string conv_upper = base::ascii_upper(base::to_hex(conv));
  ApiHarness h(api_test::with_secret(kSecret));
  h.start_loop();
  api::Response r = h.call(api::send_envelope,
                           json_post("/envelopes/send", send_body("pRoPoSe", kRecipientAgent, conv_upper, b64("terms")), kSecret));
  EXPECT_EQ(r.status, 200u);
  // The body is compared as text, so key order and the absence of spaces are part of what clients
  // can count on.
  EXPECT_EQ(r.body, R"({"nonce":1,"payload_hash":")" + std::string(64, 'c') + "\"}");
  ASSERT_EQ(h.queued.size(), 1u);
  EXPECT_EQ(h.queued[0].msg_type, protocol::MsgType::PROPOSE);
  EXPECT_EQ(base::to_hex(h.queued[0].recipient), kRecipientAgent);
  EXPECT_EQ(base::ByteView(h.queued[0].conversation_id).size(), 16u);
  EXPECT_EQ(base::to_hex(h.queued[0].conversation_id), base::to_hex(conv));
  // The loop gets the decoded bytes, not the base64 text of the request.
  EXPECT_EQ(h.queued[0].payload, base::Bytes({'t', 'e', 'r', 'm', 's'}));
}

TEST(SendEnvelope, GossipTypesGoToNobody) {
  // The same recipient text would be refused with 400 for a bilateral type such as PROPOSE.
  // FEEDBACK belongs here only because its payload "x" is not JSON; a JSON object would take the
  // shortcut, which does need a recipient.
  for (std::string type : {"ADVERTISE", "discover", "NOTARIZE_BID", "broadcast", "FEEDBACK"}) {
    ApiHarness h(api_test::with_secret(kSecret));
    h.start_loop();
    // Not hex, and for FEEDBACK not the JSON form: the recipient is ignored.
    api::Response r =
        h.call(api::send_envelope, json_post("/envelopes/send", send_body(type, "not hex", kEnvelopeConv, b64("x")), kSecret));
    EXPECT_EQ(r.status, 200u) << type;
    ASSERT_EQ(h.queued.size(), 1u) << type;
    // The value-initialised id marks an envelope addressed to nobody in particular.
    EXPECT_EQ(h.queued[0].recipient, api::AgentId{}) << type;
    EXPECT_EQ(h.queued[0].payload, base::Bytes{'x'}) << type;
  }
}

TEST(SendEnvelope, DeliverIsWrapped) {
  ApiHarness h(api_test::with_secret(kSecret));
  h.start_loop();
  const base::Bytes bytes(49153, 0x5a);  // above the offload size: inline without a blob store
  api::Response r = h.call(
      api::send_envelope, json_post("/envelopes/send", send_body("DELIVER", kRecipientAgent, kEnvelopeConv, base::base64::encode(bytes)), kSecret));
  EXPECT_EQ(r.status, 200u);
  ASSERT_EQ(h.queued.size(), 1u);
  // The client sends bare file bytes; the handler puts them into a DeliverPayload, so the queued
  // payload has to be decoded before it can be compared.
  auto d = protocol::DeliverPayload::decode(h.queued[0].payload);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(base::to_hex(d->conversation_id), kEnvelopeConv);
  EXPECT_EQ(d->inline_data, bytes);
  // The type, URI and size fields describe a stored blob and stay unset when the bytes are inline.
  EXPECT_FALSE(d->content_type || d->payload_uri || d->payload_size);
}

// Above the offload size a node with a blob store sends the stored blob's
// URI; at the size, or when the upload fails, the bytes go inline.
TEST(SendEnvelope, LargeDeliverGoesToTheBlobStore) {
  const std::string cid(64, 'd');
  // The server's lambda captures this by reference, so changing it later in the test switches the
  // same server from storing to failing.
  unsigned status = 201;
  http_test::FakeServer aggregator([&](const http_test::Seen&) -> std::optional<std::string> {
    return http_test::reply(status, status == 201 ? R"({"cid":")" + cid + R"("})" : "store down");
  });
  protocol::ed25519::Seed seed;
  seed.fill(3);
  // The state and the delivery service share one key object, as both take it by shared pointer.
  auto key = std::make_shared<const protocol::ed25519::SigningKey>(protocol::ed25519::SigningKey::from_seed(seed));
  api::ApiStateOptions o = api_test::with_secret(kSecret);
  o.signing_key = key;
  ApiHarness h(std::move(o));
  // Installed before the first send, since its presence is what makes the handler try an upload.
  // The client uses the harness's own io context, so running that context drives the request and
  // the upload together.
  h.parts.state->file_delivery = std::make_shared<const services::AggregatorBlobDelivery>(
      aggregator.url("/"), key, std::make_shared<http::Client>(h.io.get_executor()));
  h.start_loop();
  // Sends one DELIVER and returns what was queued for it. The checks inside are EXPECT because a
  // fatal ASSERT returns without a value and cannot be used in a lambda that returns one; a
  // payload that fails to decode comes back empty, so the caller's comparisons still run.
  auto send = [&](const base::Bytes& bytes) {
    api::Request req = json_post("/envelopes/send", send_body("DELIVER", kRecipientAgent, kEnvelopeConv, base::base64::encode(bytes)), kSecret);
    api::Response r = test_support::run(h.io, api::send_envelope(h.state(), std::move(req)));
    EXPECT_EQ(r.status, 200u) << r.body;
    auto d = protocol::DeliverPayload::decode(h.queued.back().payload);
    EXPECT_TRUE(d.has_value());
    return d.value_or(protocol::DeliverPayload{});
  };

  // The comparison is strict: exactly the threshold stays inline and the store sees no request at
  // all; one byte more is uploaded.
  const base::Bytes at_threshold(api::kDeliverOffloadThreshold, 1);
  auto d = send(at_threshold);
  EXPECT_EQ(d.inline_data, at_threshold);
  EXPECT_TRUE(aggregator.seen().empty());

  // The largest DELIVER a request can carry fits once it is stored.
  for (const std::size_t size : {api::kDeliverOffloadThreshold + 1, std::size_t{65538}}) {
    // The sizes are the first one above the threshold and 65538, the most that 87384 base64
    // characters can hold. Inline, 65538 bytes would be over the envelope limit, so the size must
    // be judged on the short payload that holds the URI.
    const base::Bytes big(size, 2);
    d = send(big);
    EXPECT_EQ(base::to_hex(d.conversation_id), kEnvelopeConv);
    EXPECT_FALSE(d.inline_data);
    EXPECT_EQ(d.payload_uri, "agg://" + cid);
    EXPECT_EQ(d.content_type, "application/octet-stream");
    EXPECT_EQ(d.payload_size, size);
    // The store receives the raw file bytes, neither base64 nor the encoded payload.
    EXPECT_EQ(aggregator.seen().back().body, std::string(big.begin(), big.end()));
  }

  status = 500;
  api_test::LogLines log;
  // Just above the threshold, so an upload is tried, yet small enough to fit inline once it fails.
  // The client still gets 200, and the failure shows only in the log, once as the fallback and
  // once with the store's answer.
  const base::Bytes fallback(api::kDeliverOffloadThreshold + 1, 3);
  d = send(fallback);
  EXPECT_EQ(d.inline_data, fallback);
  EXPECT_FALSE(d.payload_uri);
  EXPECT_EQ(log.count("0G Storage upload failed; sending inline (may exceed size limit)"), 1u);
  EXPECT_EQ(log.count("aggregator returned 500 Internal Server Error: store down"), 1u);
  // One send at the threshold, two stored and one fallen back make four; a failed upload does not
  // queue a second envelope.
  EXPECT_EQ(h.queued.size(), 4u);
}

TEST(SendEnvelope, FeedbackShortcut) {
  // Scores are clamped to -100..100, so 250 becomes 100 and -300 becomes -100. A score that is
  // missing, fractional, a string or beyond a signed 64-bit integer counts as 0:
  // 9223372036854775808 is one too many and gives 0, while -9223372036854775808 still fits and is
  // clamped to -100. The outcome is 2 for "positive", 0 for "negative" and 1 for anything else,
  // matched by exact case, so "NEGATIVE" and the number 2 both give 1. Space after the document is
  // allowed.
  const struct {
    std::string doc;
    int score;
    int outcome;
  } cases[] = {
      {R"({"score": 250, "outcome": "positive"})", 100, 2},
      {R"({"score": -7.5})", 0, 1},
      {R"({"score": 80, "outcome": "NEGATIVE"})", 80, 1},
      {R"({"outcome": "negative"})", 0, 0},
      {R"({"score": -300})", -100, 1},
      {R"({"score": 9223372036854775808})", 0, 1},
      {R"({"score": -9223372036854775808, "outcome": 2})", -100, 1},
      {R"({"score": "5"} )", 0, 1},
  };
  for (const auto& c : cases) {
    ApiHarness h(api_test::with_secret(kSecret));
    h.start_loop();
    api::Response r =
        h.call(api::send_envelope, json_post("/envelopes/send", send_body("feedback", kRecipientAgent, kEnvelopeConv, b64(c.doc)), kSecret));
    ASSERT_EQ(r.status, 200u) << c.doc << r.body;
    ASSERT_EQ(h.queued.size(), 1u);
    EXPECT_EQ(h.queued[0].recipient, api::AgentId{});  // published by gossip
    auto f = protocol::FeedbackPayload::decode(h.queued[0].payload);
    ASSERT_TRUE(f.has_value()) << c.doc;
    EXPECT_EQ(f->score, c.score) << c.doc;
    EXPECT_EQ(f->outcome, c.outcome) << c.doc;
    // The request's recipient becomes the agent being rated inside the payload, since the envelope
    // itself is addressed to nobody.
    EXPECT_EQ(base::to_hex(f->target_agent), kRecipientAgent);
    EXPECT_EQ(base::to_hex(f->conversation_id), kEnvelopeConv);
    EXPECT_FALSE(f->is_dispute);
    EXPECT_EQ(f->role, 0);
  }
  // Not the JSON form: sent as given.
  for (std::string raw : {std::string("{not json"), std::string("\x82\x01\x02"), std::string("{} trailing")}) {
    // "{} trailing" begins as a valid object, but the text after it makes the whole not JSON. With
    // no recipient given, the 200 also shows that a target is demanded only for the shortcut.
    ApiHarness h(api_test::with_secret(kSecret));
    h.start_loop();
    api::Response r =
        h.call(api::send_envelope, json_post("/envelopes/send", send_body("FEEDBACK", std::nullopt, kEnvelopeConv, b64(raw)), kSecret));
    EXPECT_EQ(r.status, 200u);
    ASSERT_EQ(h.queued.size(), 1u);
    EXPECT_EQ(h.queued[0].payload, base::Bytes(raw.begin(), raw.end()));
  }
}

TEST(SendEnvelope, NodeLoopAnswers) {
  // The request is valid throughout, so the answer depends on what the loop does; the argument is
  // this route's body for a reply that the loop drops.
  api_test::expect_loop_answers(api_test::loop_refusals(R"({"error":"node loop dropped reply"})"), [](ApiHarness& h) {
    return h.call(api::send_envelope, json_post("/envelopes/send", send_body("PROPOSE", kRecipientAgent, kEnvelopeConv, ""), kSecret));
  });
}

TEST(SendEnvelope, WaitsForTheReplyWithoutLimit) {
  ApiHarness h(api_test::with_secret(kSecret));
  // The loop takes the command but keeps its reply back, so the handler has nothing to answer
  // with.
  h.mode = LoopMode::hold;
  h.start_loop();
  auto r = h.try_call(api::send_envelope, json_post("/envelopes/send", send_body("PROPOSE", kRecipientAgent, kEnvelopeConv, ""), kSecret));
  // No response alone could also mean the request got stuck earlier; one queued command and one
  // held reply show that it is the loop's answer being waited for.
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(h.queued.size(), 1u);
  EXPECT_EQ(h.held.size(), 1u);
}

TEST(SendEnvelope, NoSecretButReadKeysIsPlainUnauthorized) {
  ApiHarness h(api_test::with_config({.api_read_keys = {"reader"}}));
  h.start_loop();
  // The token is a valid read key, but sending as the node needs the master secret, and with none
  // configured no token can satisfy that. The answer is the same as for a wrong token.
  api::Response r = h.call(api::send_envelope, json_post("/envelopes/send", send_body("PROPOSE", kRecipientAgent, kEnvelopeConv, ""), "reader"));
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.body, R"({"error":"unauthorized"})");
}

// One window for every send as the node: this route, the negotiation steps
// and topic broadcasts.
TEST(SendWindow, SharedBySendsAsTheNode) {
  // One harness serves the whole test because the window lives in its state; a new one would start
  // counting from zero.
  ApiHarness h(api_test::with_secret(kSecret));
  h.start_loop();
  const std::string propose = "{\"recipient\":\"" + kRecipientAgent + "\",\"message\":\"hi\"}";
  // Refused before the window: not counted.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(h.call(api::send_envelope, json_post("/envelopes/send", "{", kSecret)).status, 400u);
    EXPECT_EQ(h.call(api::send_envelope, json_post("/envelopes/send", send_body("PROPOSE", kRecipientAgent, kEnvelopeConv, ""), "bad")).status, 401u);
    api::Request bad_slug = json_post("/topics/a.b/broadcast", R"({"title":"t"})", kSecret);
    // The handler is called without the router, which would otherwise fill in the slug from the
    // path.
    bad_slug.path_params = {{"slug", "a.b"}};
    EXPECT_EQ(h.call(api::topic_broadcast, bad_slug).status, 400u);
  }
  // The counter runs on through the four loops, which add 40, 40, 20 and 20 attempts and so fill
  // the window to exactly 120.
  int sent = 0;
  for (; sent < 40; ++sent) {
    ASSERT_EQ(h.call(api::send_envelope, json_post("/envelopes/send", send_body("PROPOSE", kRecipientAgent, kEnvelopeConv, ""), kSecret)).status, 200u);
  }
  // Refused after the window (unknown type): counted all the same.
  for (; sent < 80; ++sent) {
    // The body parses and the token is right, so the attempt takes its place in the window before
    // the type is looked at.
    ASSERT_EQ(h.call(api::send_envelope, json_post("/envelopes/send", send_body("BEACON", kRecipientAgent, kEnvelopeConv, ""), kSecret)).status, 400u);
  }
  for (; sent < 100; ++sent) {
    ASSERT_EQ(h.call(api::negotiate_propose, json_post("/negotiate/propose", propose, kSecret)).status, 200u);
  }
  for (; sent < 120; ++sent) {
    api::Request b = json_post("/topics/news/broadcast", R"({"title":"t"})", kSecret);
    b.path_params = {{"slug", "news"}};
    ASSERT_EQ(h.call(api::topic_broadcast, b).status, 200u);
  }
  const std::string limited = R"({"error":"rate limit exceeded"})";
  // The 121st attempt is the first to be refused, although this route itself made only 80 of those
  // before it.
  api::Response r = h.call(api::send_envelope, json_post("/envelopes/send", send_body("PROPOSE", kRecipientAgent, kEnvelopeConv, ""), kSecret));
  EXPECT_EQ(r.status, 429u);
  EXPECT_EQ(r.body, limited);
  // Another route, otherwise valid, is refused too, which it would not be if it had a window of
  // its own.
  r = h.call(api::negotiate_counter,
             json_post("/negotiate/counter",
                       "{\"recipient\":\"" + kRecipientAgent + "\",\"conversation_id\":\"" + kEnvelopeConv +
                           "\",\"amount_usdc_micro\":1,\"round\":1}",
                       kSecret));
  EXPECT_EQ(r.status, 429u);
  EXPECT_EQ(r.body, limited);
  // The 40 unknown types used up the window but were not queued, which leaves 40 proposals, 20
  // negotiation steps and 20 broadcasts.
  EXPECT_EQ(h.queued.size(), 80u);
  // Attempts refused with 429 are not added, so the count stays at the limit.
  EXPECT_EQ(h.state()->send_window.snapshot().count, 120u);
}

}  // namespace
