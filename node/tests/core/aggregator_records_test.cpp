// The aggregator's records as text: key names, order and value forms are
// what the aggregator reads.
#include "core/aggregator_records.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/base64.hpp"

namespace node {
namespace {

using protocol::Envelope;
using protocol::MsgType;

AgentId filled(uint8_t b) {
  AgentId a;
  a.fill(b);
  return a;
}

std::string hex_of(uint8_t b, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += fmt::format("{:02x}", b);
  return s;
}

Envelope conversation_envelope(MsgType type) {
  Envelope env;
  env.msg_type = type;
  env.sender = filled(0x11);
  env.recipient = filled(0x22);
  env.conversation_id.fill(0x33);
  return env;
}

TEST(AggregatorRecord, EventRecords) {
  const std::string a = hex_of(0x11, 32);
  struct Case {
    const char* name;
    std::string record;
    std::string expected;
  };
  protocol::FeedbackPayload fb{};
  fb.conversation_id.fill(0x33);
  fb.target_agent = filled(0x22);
  fb.score = -40;
  fb.outcome = 0;
  fb.is_dispute = true;
  fb.role = 1;
  Envelope fb_env = conversation_envelope(MsgType::FEEDBACK);
  fb_env.payload = {0xa1, 0x01, 0x02};
  const std::string raw = base::base64::encode(*fb_env.to_cbor());
  const std::vector<Case> cases = {
      {"beacon", aggregator_record::beacon("alpha", filled(0x11), 7),
       R"({"msg_type":"BEACON","name":"alpha","sender":")" + a + R"(","slot":7})"},
      {"feedback", aggregator_record::feedback(fb_env, fb, 9),
       R"({"conversation_id":")" + hex_of(0x33, 16) +
           R"(","is_dispute":true,"msg_type":"FEEDBACK","outcome":0,"raw_b64":")" + raw +
           R"(","role":1,"score":-40,"sender":")" + a +
           R"(","slot":9,"target_agent":")" + hex_of(0x22, 32) + R"("})"},
      {"notarize bid", aggregator_record::notarize_bid(conversation_envelope(MsgType::NOTARIZE_BID), 3),
       R"({"conversation_id":")" + hex_of(0x33, 16) + R"(","msg_type":"NOTARIZE_BID","sender":")" + a +
           R"(","slot":3})"},
      {"accept", aggregator_record::conversation(conversation_envelope(MsgType::ACCEPT), 4),
       R"({"conversation_id":")" + hex_of(0x33, 16) + R"(","msg_type":"ACCEPT","recipient":")" + hex_of(0x22, 32) +
           R"(","sender":")" + a + R"(","slot":4})"},
      {"dispute names the disputed agent", aggregator_record::conversation(conversation_envelope(MsgType::DISPUTE), 4),
       R"({"conversation_id":")" + hex_of(0x33, 16) + R"(","disputed_agent":")" + hex_of(0x22, 32) +
           R"(","msg_type":"DISPUTE","sender":")" + a + R"(","slot":4})"},
      {"latency", aggregator_record::latency(filled(0x11), "eu-west", 42, 5),
       R"({"agent_id":")" + a + R"(","msg_type":"LATENCY","region":"eu-west","rtt_ms":42,"slot":5})"},
      {"geo with a city", aggregator_record::geo(filled(0x11), "NG", std::string("Lagos"), 0),
       R"({"capabilities":[],"geo":{"city":"Lagos","country":"NG"},"msg_type":"ADVERTISE","sender":")" + a +
           R"(","slot":0})"},
      {"geo without a city", aggregator_record::geo(filled(0x11), "NG", std::nullopt, 0),
       R"({"capabilities":[],"geo":{"city":null,"country":"NG"},"msg_type":"ADVERTISE","sender":")" + a +
           R"(","slot":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.record, c.expected);
  }
}

// A bid is a JSON integer while int64 or uint64 holds it, else its decimal
// text: the aggregator must never see a rounded number.
TEST(AggregatorRecord, BidValueForms) {
  constexpr BidValue kI64Min = std::numeric_limits<int64_t>::min();
  constexpr BidValue kU64Max = std::numeric_limits<uint64_t>::max();
  struct Case {
    BidValue bid;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {0, "0"},
      {-1, "-1"},
      {kI64Min, "-9223372036854775808"},
      {kI64Min - 1, R"("-9223372036854775809")"},
      {kU64Max, "18446744073709551615"},
      {kU64Max + 1, R"("18446744073709551616")"},
      {std::numeric_limits<BidValue>::min(), R"("-170141183460469231731687303715884105728")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    auto rec = aggregator_record::conversation(conversation_envelope(MsgType::PROPOSE), 1, c.bid);
    EXPECT_NE(rec.find(R"("bid_value":)" + c.shown + ","), std::string::npos) << rec;
  }
}

}  // namespace
}  // namespace node
