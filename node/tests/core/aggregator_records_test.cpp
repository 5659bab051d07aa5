// The aggregator's records as text: key names, order and value forms are
// what the aggregator reads.
#include "core/aggregator_records.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"

namespace node {
namespace {

using protocol::Envelope;
using protocol::MsgType;

// Checks the functions that turn envelopes and peers' payloads into record text, without a node or
// a network. Ids made of one repeated byte, from filled() and conversation_envelope(), give hex
// that hex_of() can spell out, so many cases compare whole strings, key order included. A peer's
// JSON goes through two steps: read_json_payload() accepts or refuses the bytes, then Bounty or
// Advertisement picks out the usable fields and says through offered() or worth_recording()
// whether a record is due. The last tests cover bids too large for a JSON integer and operator
// texts that are not UTF-8.
AgentId filled(uint8_t b) {
  AgentId a;
  a.fill(b);
  return a;
}

// n counts bytes, not digits: hex_of(0x33, 16) is 32 threes. Built without the node's own hex
// code, so a fault there cannot hide in the expected text.
std::string hex_of(uint8_t b, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += fmt::format("{:02x}", b);
  return s;
}

// The slot is left alone because the record functions get theirs as an argument; a record that
// shows 4 took it from the call.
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
  // These bytes are not made from fb. Score, outcome, role and dispute flag come from the decoded
  // payload passed next to the envelope, and the envelope's own bytes appear in raw_b64.
  fb_env.payload = {0xa1, 0x01, 0x02};
  // raw_b64 holds the whole envelope as CBOR, not just its payload.
  const std::string raw = base::base64::encode(*fb_env.to_cbor());
  // Keys come in alphabetical order. A DISPUTE puts the envelope's recipient under disputed_agent
  // where ACCEPT says recipient. A geo record is an ADVERTISE with no capabilities, and a city
  // that is not known is written as null rather than left out.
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

TEST(AggregatorRecord, BroadcastFieldsAndContentUrl) {
  Envelope env = conversation_envelope(MsgType::BROADCAST);
  protocol::BroadcastPayload p;
  // Differs from the slug passed in the calls below, to show that topic comes from the payload and
  // topic_slug from the argument.
  p.topic = "other";
  p.title = "Rain";
  p.tags = {"wx", "lagos"};
  p.format = "text";
  const std::string a = hex_of(0x11, 32);
  // Optional fields that are not set stay in the record as null, and empty content gives a null
  // content_url.
  const std::string all_null = R"({"chunk_index":null,"content_type":null,"content_url":null,"conversation_id":")" +
                               hex_of(0x33, 16) +
                               R"(","duration_ms":null,"epoch":null,"format":"text","msg_type":"BROADCAST",)"
                               R"("price_per_epoch_micro":null,"sender":")" +
                               a + R"(","slot":6,"tags":["wx","lagos"],"title":"Rain","topic":"other",)"
                                   R"("topic_slug":"","total_chunks":null})";
  EXPECT_EQ(aggregator_record::broadcast(env, p, "", 6), all_null) << "the slug may be empty and differ from topic";

  p.content_type = "audio/ogg";
  p.chunk_index = 2;
  p.total_chunks = 9;
  p.duration_ms = 1500;
  p.price_per_epoch_micro = 250;
  p.epoch = 20000;
  // The text form is settled above, so here the set values are read back one by one.
  auto full = nlohmann::json::parse(aggregator_record::broadcast(env, p, "weather", 6));
  EXPECT_EQ(full["chunk_index"], 2);
  EXPECT_EQ(full["content_type"], "audio/ogg");
  EXPECT_EQ(full["duration_ms"], 1500);
  EXPECT_EQ(full["epoch"], 20000);
  EXPECT_EQ(full["price_per_epoch_micro"], 250);
  EXPECT_EQ(full["total_chunks"], 9);
  EXPECT_EQ(full["topic_slug"], "weather");

  const std::vector<std::pair<std::string, nlohmann::json>> contents = {
      {"http://", "http://"},
      {"https://cdn.example/a.ogg", "https://cdn.example/a.ogg"},
      {"HTTP://cdn.example/", nullptr},
      {"ftp://cdn.example/a", nullptr},
      {"https:/", nullptr},
      {"https://\xff", nullptr},
      {"", nullptr},
  };
  for (const auto& [content, url] : contents) {
    SCOPED_TRACE(content);
    p.content = base::Bytes(content.begin(), content.end());
    EXPECT_EQ(nlohmann::json::parse(aggregator_record::broadcast(env, p, "", 0))["content_url"], url);
  }
}

// A budget above zero, given as a number, and a capability given as a string make an offer. The
// other fields fall back instead of spoiling it: a deadline that is missing, negative or
// fractional becomes 0, and a missing conversation_id becomes an empty string.
TEST(AggregatorRecord, BountyReadLeniently) {
  struct Case {
    std::string payload;
    bool offered;
    std::string record_tail;  // what follows "{" up to "msg_type", when offered
  };
  // The budget is written as a floating number, so a payload's 3 becomes 3.0. The text "9" is not
  // converted and makes no offer.
  const std::vector<Case> cases = {
      {R"({"required_capability":"ocr","max_budget_usd":12.5,"deadline_secs":3600,"task_summary":"scan",)"
       R"("conversation_id":"c-1"})",
       true, R"("conversation_id":"c-1","deadline_secs":3600,"max_budget_usd":12.5,)"},
      {R"({"required_capability":"ocr","max_budget_usd":3})", true,
       R"("conversation_id":"","deadline_secs":0,"max_budget_usd":3.0,)"},
      {R"({"required_capability":"ocr","max_budget_usd":1,"deadline_secs":-5})", true,
       R"("conversation_id":"","deadline_secs":0,"max_budget_usd":1.0,)"},
      {R"({"required_capability":"ocr","max_budget_usd":1,"deadline_secs":1.5})", true,
       R"("conversation_id":"","deadline_secs":0,"max_budget_usd":1.0,)"},
      {R"({"required_capability":"ocr","max_budget_usd":0})", false, ""},
      {R"({"required_capability":"ocr","max_budget_usd":-2})", false, ""},
      {R"({"required_capability":"ocr","max_budget_usd":"9"})", false, ""},
      {R"({"max_budget_usd":5})", false, ""},
      {R"({"required_capability":7,"max_budget_usd":5})", false, ""},
      {R"(["ocr",5])", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto doc = aggregator_record::read_json_payload(base::as_bytes(c.payload));
    // These payloads do parse, even the array in the last case, so a refusal has to come from
    // offered() and not from the reader.
    ASSERT_TRUE(doc);
    auto b = aggregator_record::Bounty::from_json(*doc);
    EXPECT_EQ(b.offered(), c.offered);
    if (!c.offered) continue;
    auto rec = aggregator_record::bounty(filled(0x11), b, 8);
    // The comparison stops at the opening quote of task_summary, because one payload has a summary
    // and the others have none.
    EXPECT_TRUE(rec.starts_with("{" + c.record_tail + R"("msg_type":"BOUNTY","required_capability":"ocr","sender":")" +
                                hex_of(0x11, 32) + R"(","slot":8,"task_summary":")"))
        << rec;
  }
}

TEST(AggregatorRecord, JsonPayloadsMustBeOneShallowDocument) {
  // Refused here: text that is not JSON, two documents in a row, a string that is not UTF-8, a
  // number beyond the range of double, empty input, and arrays nested 200 deep.
  const std::vector<std::string> bad_documents = {
      "not json", "{} {}", "{\"a\":\"\xff\"}", "{\"n\":1e400}", "", std::string(200, '[') + std::string(200, ']'),
  };
  for (const auto& bad : bad_documents) {
    SCOPED_TRACE(bad.substr(0, 20));
    EXPECT_FALSE(aggregator_record::read_json_payload(base::as_bytes(bad)));
  }
  // A depth of 100 is still read, so the limit lies between this and the 200 refused above.
  std::string nested = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(aggregator_record::read_json_payload(base::as_bytes(nested)));
  // A lone number with spaces around it is a valid document; whether it has the right shape is
  // left to from_json().
  EXPECT_TRUE(aggregator_record::read_json_payload(base::as_bytes(std::string_view(" 5 "))));
}

TEST(AggregatorRecord, AdvertisementFieldsAndLimits) {
  const std::string head = R"({"capabilities":)";
  // Has no closing brace, so that a case can put token_address, which sorts after slot, behind it.
  const std::string tail = R"("sender":")" + hex_of(0x11, 32) + R"(","slot":2)";
  std::string forty = "[";
  std::string first32 = "[";
  // Builds 40 names with a 7 after each, 80 entries in all. The numbers are skipped and do not use
  // up the limit: the record keeps c0 to c31, whereas cutting the list at 32 entries first would
  // leave 16 names.
  for (int i = 0; i < 40; ++i) {
    forty += fmt::format("{}\"c{}\",7", i ? "," : "", i);
    if (i < 32) first32 += fmt::format("{}\"c{}\"", i ? "," : "", i);
  }
  forty += "]";
  first32 += "]";
  const std::string addr = "So11111111111111111111111111111111111111112";  // 43 characters
  struct Case {
    std::string payload;
    std::optional<std::string> record;
  };
  const std::vector<Case> cases = {
      {R"({"capabilities":["ocr","tts"]})", R"({"capabilities":["ocr","tts"],"msg_type":"ADVERTISE",)" + tail + "}"},
      {R"({"capabilities":)" + forty + "}", head + first32 + R"(,"msg_type":"ADVERTISE",)" + tail + "}"},
      {R"({"geo":null})", R"({"capabilities":[],"geo":null,"msg_type":"ADVERTISE",)" + tail + "}"},
      {R"({"geo":{"country":"NG"},"capabilities":"ocr"})",
       R"({"capabilities":[],"geo":{"country":"NG"},"msg_type":"ADVERTISE",)" + tail + "}"},
      {R"({"token_address":")" + addr + R"("})",
       R"({"capabilities":[],"msg_type":"ADVERTISE",)" + tail + R"(,"token_address":")" + addr + R"("})"},
      {R"({"capabilities":["x"],"downpayment_bps":7000,"min_token_hold":10,"price_range_usd":[5,1],)"
       R"("capability_proofs":[{"k":1}]})",
       R"({"capabilities":["x"],"capability_proofs":[{"k":1}],"downpayment_bps":5000,"min_token_hold":10,)"
       R"("msg_type":"ADVERTISE","price_range_usd":[5.0,1.0],)" +
           tail + "}"},
      {R"({"capabilities":["x"],"downpayment_bps":4000,"capability_proofs":[]})",
       R"({"capabilities":["x"],"downpayment_bps":4000,"msg_type":"ADVERTISE",)" + tail + "}"},
      {R"({"capabilities":["x"],"downpayment_bps":"4000","min_token_hold":-1,"price_range_usd":[1,2,3]})",
       R"({"capabilities":["x"],"msg_type":"ADVERTISE",)" + tail + "}"},
      {R"({"capabilities":["x"],"price_range_usd":[1,"2"],"min_token_hold":2.0})",
       R"({"capabilities":["x"],"msg_type":"ADVERTISE",)" + tail + "}"},
      // Nothing worth a record: no geo, no capability, no valid address.
      {R"({"capabilities":[1,2]})", std::nullopt},
      {R"({"token_address":")" + addr.substr(0, 31) + R"("})", std::nullopt},
      {R"({"token_address":")" + addr + "11" + R"("})", std::nullopt},
      {R"({"token_address":"0)" + addr.substr(1) + R"("})", std::nullopt},
      {R"({"token_address":"O)" + addr.substr(1) + R"("})", std::nullopt},
      {R"({"token_address":"I)" + addr.substr(1) + R"("})", std::nullopt},
      {R"({"token_address":"l)" + addr.substr(1) + R"("})", std::nullopt},
      {R"(["geo"])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto doc = aggregator_record::read_json_payload(base::as_bytes(c.payload));
    ASSERT_TRUE(doc);
    auto ad = aggregator_record::Advertisement::from_json(*doc);
    // Stops the test on a mismatch, because the record is compared just for payloads that are
    // worth one.
    ASSERT_EQ(ad.worth_recording(), c.record.has_value());
    if (c.record) {
      EXPECT_EQ(aggregator_record::advertise(filled(0x11), ad, 2), *c.record);
    }
  }
}

// A bid is a JSON integer while int64 or uint64 holds it, else its decimal
// text: the aggregator must never see a rounded number.
TEST(AggregatorRecord, BidValueForms) {
  // Held as BidValue, which is wider than 64 bits, so that one below the smallest int64_t and one
  // above the largest uint64_t can be computed without overflow.
  constexpr BidValue kI64Min = std::numeric_limits<int64_t>::min();
  constexpr BidValue kU64Max = std::numeric_limits<uint64_t>::max();
  struct Case {
    BidValue bid;
    std::string shown;
  };
  // The cases sit on both sides of each edge: 18446744073709551615 is still a bare number and one
  // more is quoted. The smallest BidValue has no positive counterpart, so code that negates before
  // it writes the digits would fail on it.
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
    // The comma in the search ends the value, so a longer number that merely starts with the same
    // digits does not match.
    EXPECT_NE(rec.find(R"("bid_value":)" + c.shown + ","), std::string::npos) << rec;
  }
}

// The operator's own texts (agent name, region, country, city) come from the
// command line as bytes; one that is not UTF-8 must not stop the node when a
// record is made of it.
TEST(AggregatorRecord, TextsThatAreNotUtf8StillMakeARecord) {
  // 0xfc is a letter in Latin-1 but cannot stand alone in UTF-8, and a strict JSON writer would
  // throw on it.
  const std::string latin1 = "M\xfcller";
  const std::vector<std::string> records = {
      aggregator_record::beacon(latin1, filled(0x11), 1),
      aggregator_record::latency(filled(0x11), latin1, 12, 1),
      aggregator_record::geo(filled(0x11), latin1, latin1, 1),
  };
  for (const auto& rec : records) {
    SCOPED_TRACE(rec);
    // With false as the last argument a parse error gives a discarded value instead of an
    // exception, which the next line turns into an ordinary test failure.
    auto doc = nlohmann::json::parse(rec, nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    EXPECT_NE(rec.find("M\xef\xbf\xbd"), std::string::npos);  // the odd byte as U+FFFD
  }
}

}  // namespace
}  // namespace node
