/*
 * Compares the serialised records and strings with literal text, so key order, null keys and
 * number forms are all fixed. Two orders occur: envelopes and events keep an order of their own,
 * with msg_type or type first, while snapshots and the views nested in an envelope have their keys
 * sorted. Each case is built as a value, passed through to_json and compared as a whole.
 */
#include "api/records.hpp"

#include <gtest/gtest.h>

#include "api/json_writer.hpp"

namespace {

// Each filler id repeats a letter of its own, so two ids written in each other's place show up in
// the comparison.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(32, 'c');

struct RecordCase {
  const char* name;
  std::string json;
  std::string want;
};

TEST(Records, JsonFormsKeepTheirKeyOrders) {
  // The three empty braces leave the views unset; an unset view is written as null and its key
  // stays. The other envelopes are copies of this one with a new msg_type and one view filled in.
  api::InboundEnvelope plain{"PROPOSE", kA, std::string(64, '0'), kC, 1234, 7, "", {}, {}, {}};
  api::InboundEnvelope fb = plain;
  fb.msg_type = "FEEDBACK";
  fb.payload_b64 = "AAEC";
  fb.feedback = api::FeedbackView{kC, false, 2, 0, -80, kB};
  api::InboundEnvelope bid = plain;
  bid.msg_type = "NOTARIZE_BID";
  bid.notarize_bid = api::NotarizeBidView{1, kC, ""};
  api::InboundEnvelope del = plain;
  del.msg_type = "DELIVER";
  del.deliver = api::DeliverView{std::nullopt, kC, std::nullopt, std::nullopt, "agg://x"};

  // Starts after msg_type, which differs from row to row, and holds the fields that the four
  // envelope rows share.
  const std::string head = R"("sender":")" + kA + R"(","recipient":")" + std::string(64, '0') +
                           R"(","conversation_id":")" + kC + R"(","slot":1234,"nonce":7,)";
  // Values are given in member order but appear in key order: the reputation row is built from 1,
  // -2, 3, 4, 5, 6, and cooperation -2 is written ahead of reliability 1. Its numbers all differ,
  // so a mix-up shows. The slot 18446744073709551615 is the largest 64-bit value and must be
  // written without rounding.
  std::vector<RecordCase> cases = {
      {"inbox, no view", api::to_json(plain),
       R"({"msg_type":"PROPOSE",)" + head + R"("payload_b64":"","feedback":null,"notarize_bid":null,"deliver":null})"},
      {"inbox, feedback view sorted", api::to_json(fb),
       R"({"msg_type":"FEEDBACK",)" + head + R"("payload_b64":"AAEC","feedback":{"conversation_id":")" + kC +
           R"(","is_dispute":false,"outcome":2,"role":0,"score":-80,"target_agent":")" + kB +
           R"("},"notarize_bid":null,"deliver":null})"},
      {"inbox, bid view", api::to_json(bid),
       R"({"msg_type":"NOTARIZE_BID",)" + head + R"("payload_b64":"","feedback":null,"notarize_bid":{"bid_type":1,"conversation_id":")" +
           kC + R"(","opaque_b64":""},"deliver":null})"},
      {"inbox, deliver view keeps null keys", api::to_json(del),
       R"({"msg_type":"DELIVER",)" + head +
           R"("payload_b64":"","feedback":null,"notarize_bid":null,"deliver":{"content_type":null,"conversation_id":")" + kC +
           R"(","inline_b64":null,"payload_size":null,"payload_uri":"agg://x"}})"},
      {"event envelope", api::to_json(api::ApiEvent{api::EnvelopeEvent{kA, "NotarizeBid", 18446744073709551615ull}}),
       R"({"type":"envelope","sender":")" + kA + R"(","msg_type":"NotarizeBid","slot":18446744073709551615})"},
      {"event peer", api::to_json(api::ApiEvent{api::PeerRegisteredEvent{kA, "12D3Koo"}}),
       R"({"type":"peer_registered","agent_id":")" + kA + R"(","peer_id":"12D3Koo"})"},
      {"event reputation", api::to_json(api::ApiEvent{api::ReputationUpdateEvent{kA, -3, 9}}),
       R"({"type":"reputation_update","agent_id":")" + kA + R"(","reliability":-3,"cooperation":9})"},
      {"event batch", api::to_json(api::ApiEvent{api::BatchSubmittedEvent{20000, 12, kB}}),
       R"({"type":"batch_submitted","epoch":20000,"message_count":12,"batch_hash":")" + kB + R"("})"},
      {"confirmation", api::to_json(api::SentConfirmation{1, kB}), R"({"nonce":1,"payload_hash":")" + kB + R"("})"},
      {"peer without peer id", api::to_json(api::PeerSnapshot{kA, std::nullopt, 5}),
       R"({"agent_id":")" + kA + R"(","last_active_epoch":5,"peer_id":null})"},
      {"reputation", api::to_json(api::ReputationSnapshot{kA, 1, -2, 3, 4, 5, 6}),
       R"({"agent_id":")" + kA +
           R"(","cooperation":-2,"last_active_epoch":6,"notary_accuracy":3,"reliability":1,"total_disputes":5,"total_tasks":4})"},
      {"batch", api::to_json(api::BatchSnapshot{kA, 9, 3, kC, ""}),
       R"({"agent_id":")" + kA + R"(","batch_hash":"","epoch":9,"log_merkle_root":")" + kC + R"(","message_count":3})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.json, c.want) << c.name;
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControlCharacters) {
  // The row that begins with a zero byte passes its length, 4; built from the literal alone, the
  // string would end at that byte and be empty.
  struct {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"/ \x7f \xc3\xa9 \xe2\x80\xa8", "\"/ \x7f \xc3\xa9 \xe2\x80\xa8\""},
  };
  for (const auto& c : cases) {
    std::string out;
    api::append_json_string(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
