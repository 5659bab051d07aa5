/*
 * Checks payload encoders and decoders of two kinds: CBOR arrays (deliver, feedback, broadcast)
 * and raw byte layouts (bids, beacons, verdicts, verifier assignments). A CBOR table starts from a
 * valid array, swaps an element with with(), encodes it with enc() and hands the bytes to
 * run_cases, which compares the whole error message. Rows that break two rules at once pin which
 * check comes first, so reordering checks in a decoder can fail a test though each rule still
 * holds.
 */
#include "protocol/payload.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace protocol {
namespace {

using cbor::Array;
using cbor::Integer;
using cbor::Null;
using cbor::Value;

// EXPECT is used because gtest's ASSERT macros can't return from a function that has a result. On
// failure the empty fallback lets the test go on with the failure already recorded.
base::Bytes enc(const Value& v) {
  auto b = cbor::encode(v);
  EXPECT_TRUE(b);
  return b.value_or(base::Bytes{});
}
// The false flag marks a non-negative integer, so the whole uint64_t range can be written.
Value u(uint64_t v) { return Integer{false, v}; }
Value i(int64_t v) { return Integer::from_signed(v); }
Value bytes(size_t n, uint8_t fill = 0xab) { return base::Bytes(n, fill); }
// A CBOR bignum (tag 2, or 3 for -1 - n) of the given magnitude bytes.
Value bignum(bool negative, base::Bytes magnitude) {
  // The magnitude is big-endian. A 1 followed by eight zero bytes under tag 2 is 2^64, the first
  // value too large for u64; sixteen 0xff bytes under tag 3 are -1 - (2^128 - 1) = -2^128.
  return cbor::Tagged{negative ? 3u : 2u, std::make_shared<const Value>(std::move(magnitude))};
}
Value text(std::string s) { return Value(std::move(s)); }

// A valid array for each payload, for cases to change one element of.
Array deliver_fields() { return {bytes(16), text("text/plain"), bytes(3), Null{}, u(3)}; }
// By position: conversation id, target, score, outcome, is_dispute, role. The tables below change
// elements by these indexes.
Array feedback_fields() { return {bytes(16), bytes(32), i(-50), u(2), false, u(0)}; }
// Positions 0 to 5 are topic, title, tags, format, content and content type; 6 is the chunk index,
// 8 the duration, 9 the price and 10 the epoch.
Array broadcast_fields() {
  return {text("news"), text("Title"), Array{text("a"), text("b")}, text("text"), bytes(4), text("text/plain"),
          u(0), u(1), u(1500), u(10), u(20000)};
}

// Works on its own copy, so the caller's array stays valid for the next row and calls can be
// nested to change two elements. The index must exist already, since assignment does not grow the
// array.
Array with(Array a, size_t index, Value v) {
  a[index] = std::move(v);
  return a;
}

struct Case {
  const char* name;
  base::Bytes input;
  std::string error;  // empty: decodes
};

// Decode is any callable that takes the bytes and returns a value or an error, so one loop serves
// all the decoders whatever payload type they return.
template <class Decode>
void run_cases(const std::vector<Case>& cases, Decode decode) {
  for (const auto& c : cases) {
    auto r = decode(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      // Stops the table at the first input that is wrongly accepted, because the next line reads
      // an error that a successful result does not have.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

// Goes through the codec twice: first with only a URI, so the absent fields must come back absent,
// then with inline data and a content type as well.
TEST(DeliverPayload, RoundTrip) {
  DeliverPayload p;
  p.conversation_id.fill(7);
  p.payload_uri = "agg://bafy";
  p.payload_size = 1 << 20;
  auto back = DeliverPayload::decode(p.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
  EXPECT_FALSE(back->inline_data);
  EXPECT_FALSE(back->content_type);
  p.inline_data = base::Bytes{1, 2, 3};
  p.content_type = "image/png";
  EXPECT_EQ(*DeliverPayload::decode(p.encode()), p);
  // Absent fields are written as null, never left out.
  DeliverPayload only_inline;
  only_inline.inline_data = base::Bytes{};
  // 85 opens an array of five and 50 a 16-byte string, here all zeros. Then come f6 (null) for the
  // content type, 40 for inline data that is present but empty, and f6 for both URI and size.
  // Empty and absent are therefore different on the wire.
  EXPECT_EQ(base::to_hex(only_inline.encode()), "8550" + std::string(32, '0') + "f640f6f6");
}

TEST(DeliverPayload, DecodeTable) {
  const std::string p = "payload parse error for msg_type 0x07: ";
  auto d = deliver_fields();
  // Inline data or a URI is enough, but one of them must be there. A negative size is an integer
  // of the wrong range, hence "u64 overflow" and not a type error. Bytes after the array are
  // ignored. 0x1c is major type 0 with additional information 28, which CBOR reserves, so the CBOR
  // reader's own error appears behind the payload prefix.
  run_cases(
      {
          {"valid", enc(d), ""},
          {"uri only", enc(with(with(d, 2, Null{}), 3, text("agg://x"))), ""},
          {"neither inline nor uri", enc(with(d, 2, Null{})), p + "DeliverPayload must have either inline or payload_uri"},
          {"4 elements", enc(Array(d.begin(), d.end() - 1)), p + "expected 5 fields, got 4"},
          {"map", enc(cbor::Map{}), p + "expected CBOR array"},
          {"short conversation id", enc(with(d, 0, bytes(15))), p + "expected 16-byte field"},
          {"conversation id as text", enc(with(d, 0, text("x"))), p + "expected bytes"},
          {"content type as bytes", enc(with(d, 1, bytes(1))), p + "expected text or null"},
          {"inline as text", enc(with(d, 2, text("x"))), p + "expected bytes or null"},
          {"uri as integer", enc(with(d, 3, u(1))), p + "expected text or null"},
          {"size as text", enc(with(d, 4, text("1"))), p + "expected integer or null"},
          {"size negative", enc(with(d, 4, i(-1))), p + "u64 overflow"},
          {"trailing bytes", [&] { auto b = enc(d); b.push_back(0xff); return b; }(), ""},
          {"not CBOR", {0x1c}, p + "Syntax { offset: 0, reason: \"reserved additional information 28\" }"},
      },
      DeliverPayload::decode);
}

// Covers both ends of the score range and zero.
TEST(FeedbackPayload, RoundTrip) {
  for (int8_t score : {int8_t{-100}, int8_t{0}, int8_t{100}}) {
    FeedbackPayload p{{}, {}, score, 1, true, 1};
    p.target_agent.fill(0x42);
    auto back = FeedbackPayload::decode(p.encode());
    ASSERT_TRUE(back) << int(score);
    EXPECT_EQ(*back, p);
  }
  // A negative score is a CBOR negative integer: -100 is major type 1, argument 99.
  FeedbackPayload p{{}, {}, -100, 0, false, 0};
  auto b = p.encode();
  // Skips the array header (1 byte), the conversation id (1 header byte and 16 of data) and the
  // target (2 header bytes and 32 of data, since a length above 23 needs a byte of its own). The
  // score follows: 38 is a negative integer with a one-byte argument, and 63 is 99.
  EXPECT_EQ(base::to_hex(base::ByteView(b).subspan(1 + 17 + 34, 2)), "3863");
}

TEST(FeedbackPayload, DecodeTable) {
  const std::string p = "payload parse error for msg_type 0x0b: ";
  auto f = feedback_fields();
  // The score meets two limits in turn: 200 does not fit an int8_t and gives "i8 overflow", while
  // 101 fits and fails the -100 to 100 range. An invalid outcome is reported ahead of an
  // out-of-range score or an invalid role. A boolean must be a CBOR boolean; 0 is not taken for
  // false.
  run_cases(
      {
          {"valid", enc(f), ""},
          {"score -100", enc(with(f, 2, i(-100))), ""},
          {"score 100", enc(with(f, 2, i(100))), ""},
          {"score -101", enc(with(f, 2, i(-101))), p + "score out of range: -101"},
          {"score 101", enc(with(f, 2, i(101))), p + "score out of range: 101"},
          {"score 200", enc(with(f, 2, i(200))), p + "i8 overflow"},
          {"score -129", enc(with(f, 2, i(-129))), p + "i8 overflow"},
          {"score huge bignum", enc(with(f, 2, bignum(true, base::Bytes(16, 0xff)))), p + "i8 overflow"},
          {"score as bool", enc(with(f, 2, true)), p + "expected integer"},
          {"outcome 3 and role 2", enc(with(with(f, 3, u(3)), 5, u(2))), p + "invalid outcome value: 3"},
          {"role 2", enc(with(f, 5, u(2))), p + "invalid role value: 2"},
          {"outcome beats score", enc(with(with(f, 3, u(3)), 2, i(-101))), p + "invalid outcome value: 3"},
          {"outcome 256", enc(with(f, 3, u(256))), p + "u8 overflow"},
          {"outcome -1", enc(with(f, 3, i(-1))), p + "u8 overflow"},
          {"is_dispute as 0", enc(with(f, 4, u(0))), p + "expected bool"},
          {"target 31 bytes", enc(with(f, 1, bytes(31))), p + "expected 32-byte field"},
          {"target as null", enc(with(f, 1, Null{})), p + "expected bytes"},
          {"5 fields", enc(Array(f.begin(), f.end() - 1)), p + "expected 6 fields, got 5"},
      },
      FeedbackPayload::decode);
}

TEST(BroadcastPayload, RoundTrip) {
  BroadcastPayload p;
  p.topic = "weather";
  p.title = "Rain";
  p.tags = {"a", "bb"};
  p.format = "audio";
  p.content = base::Bytes{'u', 'r', 'l'};
  p.duration_ms = 4000;
  p.epoch = 20000;
  auto back = BroadcastPayload::decode(p.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
  // The encoder writes what it is given; only the decoder enforces limits.
  p.topic = std::string(300, 't');
  // Encoding a 300-byte topic succeeds, so the limit shows up only when the bytes are read back.
  EXPECT_EQ(BroadcastPayload::decode(p.encode()).error().message(),
            "payload parse error for msg_type 0x0e: topic too long: 300 bytes (max 128)");
  BroadcastPayload empty;
  // A default payload decodes, so the decoder sets no minimum length for topic or title.
  EXPECT_TRUE(BroadcastPayload::decode(empty.encode()));
}

TEST(BroadcastPayload, DecodeTable) {
  const std::string p = "payload parse error for msg_type 0x0e: ";
  auto b = broadcast_fields();
  // Limits count bytes, not characters: 64 two-byte characters make exactly 128 bytes and pass,
  // while 65 make 130 and fail.
  std::string two_byte_64, two_byte_65;
  for (int k = 0; k < 64; ++k) two_byte_64 += "\xc3\xa9";
  two_byte_65 = two_byte_64 + "\xc3\xa9";
  Array tags32, tags33;
  for (int k = 0; k < 32; ++k) tags32.push_back(text("t"));
  tags33 = tags32;
  tags33.push_back(text("t"));
  // The order of checks is part of what is tested. A format of the wrong type is reported before
  // an overlong topic, but the overlong topic comes before content of the wrong type. Each limit
  // has a row on either side of it, such as 32 and 33 tags, or 2^32 - 1 and 2^32 for the duration.
  run_cases(
      {
          {"valid", enc(b), ""},
          {"all optional null",
           enc(Array{text(""), text(""), Array{}, text("data"), Null{}, Null{}, Null{}, Null{}, Null{}, Null{}, Null{}}),
           ""},
          {"topic 128 bytes", enc(with(b, 0, text(std::string(128, 'x')))), ""},
          {"topic 129 bytes", enc(with(b, 0, text(std::string(129, 'x')))), p + "topic too long: 129 bytes (max 128)"},
          {"topic 64 two-byte chars", enc(with(b, 0, text(two_byte_64))), ""},
          {"topic 65 two-byte chars", enc(with(b, 0, text(two_byte_65))), p + "topic too long: 130 bytes (max 128)"},
          {"title 256 bytes", enc(with(b, 1, text(std::string(256, 'x')))), ""},
          {"title 257 bytes", enc(with(b, 1, text(std::string(257, 'x')))), p + "title too long: 257 bytes (max 256)"},
          {"32 tags", enc(with(b, 2, tags32)), ""},
          {"33 tags", enc(with(b, 2, tags33)), p + "too many tags: 33 (max 32)"},
          {"tag 5", enc(with(b, 2, Array{text("a"), u(5)})), p + "expected text"},
          {"tags as text", enc(with(b, 2, text("a,b"))), p + "expected array of text"},
          {"format 7 before length checks", enc(with(with(b, 3, u(7)), 0, text(std::string(200, 'x')))),
           p + "expected text"},
          {"topic too long before bad content", enc(with(with(b, 0, text(std::string(129, 'x'))), 4, u(1))),
           p + "topic too long: 129 bytes (max 128)"},
          {"content as text", enc(with(b, 4, text("x"))), p + "expected bytes or null"},
          {"content type as integer", enc(with(b, 5, u(1))), p + "expected text or null"},
          {"duration 2^32", enc(with(b, 8, u(1ULL << 32))), p + "u32 overflow"},
          {"duration 2^32-1", enc(with(b, 8, u(UINT32_MAX))), ""},
          {"chunk index as text", enc(with(b, 6, text("0"))), p + "expected integer or null"},
          {"price negative", enc(with(b, 9, i(-5))), p + "u64 overflow"},
          {"epoch bignum 2^64", enc(with(b, 10, bignum(false, {1, 0, 0, 0, 0, 0, 0, 0, 0}))),
           p + "u64 overflow"},
          {"10 fields", enc(Array(b.begin(), b.end() - 1)), p + "expected 11 fields, got 10"},
          {"map", enc(cbor::Map{}), p + "expected CBOR array"},
      },
      BroadcastPayload::decode);
}

TEST(NotarizeBidPayload, DecodeTable) {
  const std::string p = "payload parse error for msg_type 0x08: ";
  // Byte 0 is the bid type and the next sixteen are the conversation id, which makes the minimum
  // of 17; whatever follows is opaque. Filling the rest with 0x11 makes the expected id and opaque
  // bytes easy to state.
  auto raw = [](size_t n, uint8_t first) {
    base::Bytes b(n, 0x11);
    if (n) b[0] = first;
    return b;
  };
  run_cases(
      {
          {"17 bytes", raw(17, 1), ""},
          {"with opaque", raw(40, 0), ""},
          {"16 bytes", raw(16, 0), p + "too short: 16 bytes (min 17)"},
          {"empty", {}, p + "too short: 0 bytes (min 17)"},
          {"bid type 2", raw(17, 2), p + "unknown bid_type: 0x02"},
          {"bid type 255", raw(17, 255), p + "unknown bid_type: 0xff"},
      },
      NotarizeBidPayload::decode);
  auto bid = NotarizeBidPayload::decode(raw(17, 1));
  EXPECT_EQ(bid->bid_type, 1);
  EXPECT_TRUE(bid->opaque.empty());
  ConversationId expected_conv;
  expected_conv.fill(0x11);
  EXPECT_EQ(bid->conversation_id, expected_conv);
  auto longer = NotarizeBidPayload::decode(raw(20, 0));
  // 20 bytes less the 17 fixed ones leave three.
  EXPECT_EQ(longer->opaque, (base::Bytes{0x11, 0x11, 0x11}));
}

TEST(RawLayouts, BeaconPayload) {
  AgentId id;
  id.fill(0x01);
  ed25519::VerifyingKey key;
  key.fill(0x02);
  // 32 bytes of id, 32 of key and 6 of name make 70. Id and key have different fill bytes, so
  // reading the key from the wrong half would show.
  auto bytes = BeaconPayload{id, key, "node-7"}.encode();
  ASSERT_EQ(bytes.size(), 70u);
  EXPECT_EQ(BeaconPayload::key(bytes), key);
  EXPECT_EQ(BeaconPayload::name_of(bytes), "node-7");

  struct Case {
    const char* name;
    base::Bytes payload;
    bool has_key;
    std::optional<std::string> name_read;
  };
  auto with_name = [](std::string_view n) {
    base::Bytes b(64, 0x05);
    b.insert(b.end(), n.begin(), n.end());
    return b;
  };
  // The key needs the first 64 bytes, and the name is read from byte 64 up to byte 128. Seventy
  // letters are thus cut to 64. With 63 letters and a two-byte character the cut falls inside that
  // character, the rest is not valid UTF-8, and no name is returned at all. A bad name leaves the
  // key readable.
  const std::vector<Case> cases = {
      {"63 bytes", base::Bytes(63, 0x05), false, std::nullopt},
      {"64 bytes: a key, no name", base::Bytes(64, 0x05), true, std::nullopt},
      {"a name", with_name("alpha"), true, "alpha"},
      {"a name read up to byte 128", with_name(std::string(70, 'n')), true, std::string(64, 'n')},
      {"a name cut inside a character", with_name(std::string(63, 'n') + "\xc3\xa9"), true, std::nullopt},
      {"a name that is not UTF-8", with_name("\xff"), true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BeaconPayload::key(c.payload).has_value(), c.has_key);
    EXPECT_EQ(BeaconPayload::name_of(c.payload), c.name_read);
  }
}

// Amounts are 16-byte little-endian two's complement.
TEST(RawLayouts, BidAmountAndVerdict) {
  struct Case {
    base::Bytes payload;
    BidAmount amount;
  };
  base::Bytes one(16, 0);
  one[0] = 1;
  // All bits set is -1. The four extra bytes show that only the first sixteen are read.
  base::Bytes minus_one(20, 0xff);
  base::Bytes high(16, 0);
  high[8] = 1;  // 2^64
  // Fifteen bytes are too short for an amount and read as 0, not as an error, so a caller can't
  // tell a short payload from a zero bid.
  const std::vector<Case> cases = {
      {base::Bytes(15, 0xff), 0}, {one, 1}, {minus_one, -1}, {high, BidAmount(1) << 64},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(bid_amount(c.payload) == c.amount) << base::to_hex(c.payload);
    // Encodes the expected amount afresh, since the payload in the row may be shorter or longer
    // than the encoder's form.
    auto bytes = encode_bid_amount(c.amount);
    EXPECT_TRUE(bid_amount(bytes) == c.amount);
  }
  auto negotiate = encode_bid_amount(1500000);
  // 1500000 is 0x16e360, so the bytes start 60 e3 16.
  EXPECT_EQ(base::to_hex(negotiate), "60e31600000000000000000000000000");

  // The first byte decides: 0 approves and 1 refuses. The length counts too, as 64 zero bytes do
  // not approve although their first byte is 0.
  base::Bytes approve(65, 0);
  base::Bytes refuse(65, 0);
  refuse[0] = 1;
  EXPECT_TRUE(verdict_approves(approve));
  EXPECT_FALSE(verdict_approves(refuse));
  EXPECT_FALSE(verdict_approves(base::Bytes(64, 0)));
}

TEST(RawLayouts, NotarizeAssignPayload) {
  AgentId verifier;
  // Each byte differs from the others, so a shifted or reversed copy would not compare equal.
  for (size_t i = 0; i < verifier.size(); ++i) verifier[i] = static_cast<uint8_t>(i);
  const base::Bytes encoded = NotarizeAssignPayload::encode(verifier);
  // The encoding is the bare 32-byte id with no header, which is why 31 bytes give no verifier.
  EXPECT_EQ(encoded, base::Bytes(verifier.begin(), verifier.end()));
  EXPECT_EQ(NotarizeAssignPayload::verifier(encoded), verifier);
  base::Bytes longer = encoded;
  longer.push_back(0xee);
  EXPECT_EQ(NotarizeAssignPayload::verifier(longer), verifier) << "bytes after the id are ignored";
  EXPECT_EQ(NotarizeAssignPayload::verifier(base::Bytes(31, 1)), std::nullopt);

  // The draw reads bytes 0..7 little-endian; bytes 8..15 do not count.
  const struct {
    ConversationId conv;
    size_t candidates;
    size_t index;
  } cases[] = {
      {{}, 3, 0},
      {{1}, 3, 1},
      {{5}, 3, 2},
      {{0, 1}, 3, 256 % 3},
      {{0, 0, 0, 0, 0, 0, 0, 0x80}, 10, static_cast<size_t>((uint64_t{1} << 63) % 10)},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 9, 9}, 7, static_cast<size_t>(UINT64_MAX % 7)},
      {{2, 0, 0, 0, 0, 0, 0, 0, 0xff}, 1, 0},
  };
  // The index is the number read from the id modulo the candidate count: {5} with 3 candidates
  // gives 2, and {0, 1} is 256, which gives 1. The row with 0x80 in byte 7 is 2^63, so it needs
  // unsigned arithmetic. In the last row 0xff sits in byte 8, and a single candidate gives index
  // 0.
  for (const auto& c : cases) {
    EXPECT_EQ(NotarizeAssignPayload::draw(c.conv, c.candidates), c.index) << base::to_hex(c.conv);
  }
}

// Callers can read the code and the reason as fields without parsing the message: 11 is the 0x0b
// of the message prefix, and the reason is the text after it.
TEST(PayloadError, CarriesTheTypeCode) {
  auto e = FeedbackPayload::decode(enc(with(feedback_fields(), 3, u(3)))).error();
  const auto* pe = e.get<ProtocolError::PayloadParseError>();
  // get returns a pointer, so this stops the test before a null one is dereferenced below.
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->msg_type, 11);
  EXPECT_EQ(pe->reason, "invalid outcome value: 3");
}

}  // namespace
}  // namespace protocol
