/*
 * Calls the propose, counter and accept handlers with the API secret, against a harness whose node
 * loop is faked, and looks both at the HTTP answer and at what reached the loop's queue. Refusals
 * must leave that queue empty. Accepted requests must queue one message whose payload is a 16-byte
 * amount followed by JSON terms. The last test runs counter and accept through the ways the loop
 * can answer or fail. The loop has to be started before a handler is called for its message to be
 * queued and answered.
 */
#include "routes/negotiate_routes.hpp"

#include <gtest/gtest.h>

#include "node_loop_fake.hpp"

namespace {

using api_test::ApiHarness;
using api_test::json_post;
using api_test::LoopMode;

using api_test::kSecret;
// Well-formed ids: 64 hex digits for the 32 bytes of an agent and, below, 32 digits for the 16
// bytes of a conversation.
const std::string kNegotiateAgent = std::string(64, 'a');
const std::string kNegotiateConv = std::string(32, 'b');
// The hash expected in each success answer whatever the payload was, because it comes from the
// fake loop.
const std::string kHash = std::string(64, 'c');

// Serves counter and accept alike. `extra` is pasted in as it stands, so it must be empty or start
// with a comma, and nothing is escaped. The amount 7 turns up later as the payload's first byte.
std::string counter_body(std::string recipient, std::string conv, std::string extra) {
  return "{\"recipient\":\"" + recipient + "\",\"conversation_id\":\"" + conv + "\",\"amount_usdc_micro\":7" + extra + "}";
}

TEST(NegotiateAsNode, RefusalsInCheckOrder) {
  // Some rows break two rules to pin the order. "wrong token" also has a bad recipient and round 0
  // and gets 401, so the token is checked first; "round 0" has the bad recipient too, so the round
  // comes before the recipient. A round must lie between 1 and max_rounds, which is 2 when left
  // out, so max_rounds 0 leaves no valid round.
  const struct {
    std::string name;
    api::Handler handler;
    std::string body;
    std::optional<std::string> token;
    unsigned status;
    // Only the start of the expected body: the "round 256" row stops before the parser's own
    // wording.
    std::string answer;
  } cases[] = {
      {"duplicate", api::negotiate_propose, R"({"recipient":"a","message":"x","message":"y"})", kSecret, 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `message`"},
      {"missing recipient", api::negotiate_propose, R"({"message":"x"})", kSecret, 422,
       "Failed to deserialize the JSON body into the target type: missing field `recipient`"},
      {"eight elements", api::negotiate_propose, R"(["a",null,null,null,"m",null,null,null])", kSecret, 422,
       "Failed to deserialize the JSON body into the target type: invalid length 8, expected struct "
       "NegotiateProposeRequest with 9 elements"},
      {"round 256", api::negotiate_counter, counter_body(kNegotiateAgent, kNegotiateConv, ",\"round\":256"), kSecret, 422,
       "Failed to deserialize the JSON body into the target type: round: "},
      {"wrong token", api::negotiate_counter, counter_body("zz", kNegotiateConv, ",\"round\":0"), "nope", 401,
       R"({"error":"unauthorized"})"},
      {"round 0", api::negotiate_counter, counter_body("zz", kNegotiateConv, ",\"round\":0"), kSecret, 400,
       R"({"error":"round 0 is out of range [1, 2]"})"},
      {"round 3", api::negotiate_counter, counter_body(kNegotiateAgent, kNegotiateConv, ",\"round\":3"), kSecret, 400,
       R"({"error":"round 3 is out of range [1, 2]"})"},
      {"max 0", api::negotiate_counter, counter_body(kNegotiateAgent, kNegotiateConv, ",\"round\":1,\"max_rounds\":0"), kSecret, 400,
       R"({"error":"round 1 is out of range [1, 0]"})"},
      {"recipient 63", api::negotiate_accept, counter_body(std::string(63, 'a'), kNegotiateConv, ""), kSecret, 400,
       R"({"error":"recipient: invalid hex or not 32 bytes"})"},
      {"recipient non-hex", api::negotiate_propose,
       "{\"recipient\":\"" + std::string(63, 'a') + "g\",\"message\":\"m\"}", kSecret, 400,
       R"({"error":"recipient: invalid hex or not 32 bytes"})"},
      {"conv 30", api::negotiate_accept, counter_body(kNegotiateAgent, std::string(30, 'b'), ""), kSecret, 400,
       R"({"error":"conversation_id: invalid hex or not 16 bytes"})"},
      {"message 4097", api::negotiate_propose,
       "{\"recipient\":\"" + kNegotiateAgent + "\",\"message\":\"" + std::string(4097, 'm') + "\"}", kSecret, 413,
       R"({"error":"message: exceeds maximum length"})"},
      {"message 2049 two-byte characters", api::negotiate_accept,
       counter_body(kNegotiateAgent, kNegotiateConv, ",\"message\":\"" + [] {
         // Each character is two bytes in UTF-8, so 2049 of them make 4098 bytes: over the limit
         // of 4096, which counts bytes and not characters.
         std::string s;
         for (int i = 0; i < 2049; ++i) s += "\u00e9";
         return s;
       }() + "\""),
       kSecret, 413, R"({"error":"message: exceeds maximum length"})"},
      {"terms too large", api::negotiate_accept,
       counter_body(kNegotiateAgent, kNegotiateConv, ",\"token_mint\":\"" + std::string(70000, 't') + "\""), kSecret, 413,
       R"({"error":"payload: exceeds maximum envelope size"})"},
  };
  for (const auto& c : cases) {
    // A new harness for each row, so that a message found in the queue can only come from that
    // row.
    ApiHarness h(api_test::with_secret(kSecret));
    h.start_loop();
    api::Response r = h.call(c.handler, json_post("/negotiate", c.body, c.token));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body.substr(0, c.answer.size()), c.answer) << c.name << ": " << r.body;
    // The loop is running, so a request that slipped through would show up here.
    EXPECT_TRUE(h.queued.empty()) << c.name;
  }
}

TEST(NegotiateAsNode, ProposeMakesAConversation) {
  ApiHarness h(api_test::with_secret(kSecret));
  h.start_loop();
  api::Response r = h.call(api::negotiate_propose,
                           json_post("/negotiate/propose",
                                     "{\"recipient\":\"" + kNegotiateAgent + "\",\"amount_usdc_micro\":1500000,\"message\":\"hi\"}",
                                     kSecret));
  ASSERT_EQ(r.status, 200u);
  ASSERT_EQ(h.queued.size(), 1u);
  // The request named no conversation, so the id is made by the handler. It is read from the
  // queued message and must be the one in the answer.
  const std::string conv = base::to_hex(h.queued[0].conversation_id);
  EXPECT_EQ(r.body, "{\"conversation_id\":\"" + conv + "\",\"nonce\":1,\"payload_hash\":\"" + kHash + "\"}");
  EXPECT_EQ(h.queued[0].msg_type, protocol::MsgType::PROPOSE);
  EXPECT_EQ(base::to_hex(h.queued[0].recipient), kNegotiateAgent);
  // The amount takes 16 bytes, lowest byte first: 1500000 is 0x16e360, hence 60 e3 16 and then
  // zeros. The terms follow directly, with the default of 2 rounds filled in.
  EXPECT_EQ(base::to_hex(h.queued[0].payload),
            "60e31600000000000000000000000000" + base::to_hex(base::as_bytes(R"({"max_rounds":2,"message":"hi"})")));
  // A second one gets another id; a given one is answered as written.
  h.call(api::negotiate_propose, json_post("/negotiate/propose", "{\"recipient\":\"" + kNegotiateAgent + "\",\"message\":\"\"}", kSecret));
  EXPECT_NE(base::to_hex(h.queued[1].conversation_id), conv);
  const std::string upper(32, 'B');
  // The id comes back in the caller's upper case and is not rewritten. The message is exactly 4096
  // bytes, the longest allowed, and the nonce is 3 because this is the harness's third message.
  r = h.call(api::negotiate_propose,
             json_post("/negotiate/propose",
                       "{\"recipient\":\"" + kNegotiateAgent + "\",\"conversation_id\":\"" + upper + "\",\"message\":\"" +
                           std::string(4096, 'm') + "\"}",
                       kSecret));
  EXPECT_EQ(r.body, "{\"conversation_id\":\"" + upper + "\",\"nonce\":3,\"payload_hash\":\"" + kHash + "\"}");
}

TEST(NegotiateAsNode, CounterAndAcceptAnswers) {
  auto answers = api_test::loop_refusals(R"({"error":"node loop dropped reply"})");
  // The shared list holds only failures; the success case goes in front, so both handlers are run
  // through it as well.
  answers.insert(answers.begin(), api_test::LoopAnswer{LoopMode::confirm, false, 200, "{\"nonce\":1,\"payload_hash\":\"" + kHash + "\"}"});
  for (api::Handler handler : {api::negotiate_counter, api::negotiate_accept}) {
    // Names the handler in failure output, since both go through the same list.
    SCOPED_TRACE(handler == api::negotiate_counter ? "counter" : "accept");
    api_test::expect_loop_answers(
        answers,
        [&](ApiHarness& h) {
          return h.call(handler, json_post("/negotiate", counter_body(kNegotiateAgent, kNegotiateConv, ",\"round\":1"), kSecret));
        },
        [&](ApiHarness& h, const api_test::LoopAnswer& c) {
          // With a stopped loop there is no queued message to look at.
          if (c.stopped) return;
          ASSERT_EQ(h.queued.size(), 1u);
          // Skips the 16 bytes of the amount; the rest is the JSON terms.
          const std::string terms(h.queued[0].payload.begin() + 16, h.queued[0].payload.end());
          if (handler == api::negotiate_counter) {
            EXPECT_EQ(h.queued[0].msg_type, protocol::MsgType::COUNTER);
            EXPECT_EQ(terms, R"({"max_rounds":2,"message":"","round":1})");
          } else {
            EXPECT_EQ(h.queued[0].msg_type, protocol::MsgType::ACCEPT);
            // The same body was sent, with "round":1 in it, but an accept carries neither round
            // nor max_rounds in its terms.
            EXPECT_EQ(terms, R"({"message":""})");
          }
          // The lowest byte of the amount, 7 from counter_body.
          EXPECT_EQ(h.queued[0].payload[0], 7);
        });
  }
}

}  // namespace
