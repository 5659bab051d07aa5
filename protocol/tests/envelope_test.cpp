/*
 * Checks the signed message envelope from building to encoding, decoding and validation, along
 * with its error texts and message type codes. A fixed key and a sample envelope feed most tests,
 * which then change one field or one encoded item and expect one exact error. Decoding judges
 * shape and number ranges, while validation judges version, signature, nonce, time and payload.
 * Changing a signed field calls for signing again, unless the broken signature is itself the point
 * of the case. The last test ties the computed size bound to real encodings.
 */
#include "protocol/envelope.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace protocol {
namespace {

using cbor::Writer;

// Built once on first use from a fixed seed, whose remaining bytes are zero. Ed25519 signing is
// deterministic, so equal contents give equal signatures across calls.
const ed25519::SigningKey& test_key() {
  static const auto key = ed25519::SigningKey::from_seed(ed25519::Seed{1, 2, 3, 4});
  return key;
}

// Slot 77 and nonce 5 are the numbers the later cases rely on, such as "received 5" in the replay
// error. The timestamp comes from the clock inside `build`, so two samples may differ in it and
// therefore in their signature.
Envelope sample(base::Bytes payload = {'h', 'i'}) {
  AgentId recipient{};
  recipient[31] = 9;
  ConversationId conv{};
  conv[0] = 0xc0;
  return Envelope::build(MsgType::PROPOSE, test_key().public_key(), recipient, 77, 5, conv, std::move(payload),
                         test_key());
}

// The twelve fields of `sample()` encoded one by one, so a case can replace one.
std::vector<base::Bytes> field_items(const Envelope& e) {
  // Kept in wire order, so the index of an item is its field number: 0 version, 1 type, 2 sender,
  // up to 11 signature. The cases in the decode test replace items by these indices.
  std::vector<std::function<void(Writer&)>> writers = {
      [&](Writer& w) { w.uint(e.version); },      [&](Writer& w) { w.uint(code(e.msg_type)); },
      [&](Writer& w) { w.bytes(e.sender); },      [&](Writer& w) { w.bytes(e.recipient); },
      [&](Writer& w) { w.uint(e.timestamp); },    [&](Writer& w) { w.uint(e.slot); },
      [&](Writer& w) { w.uint(e.nonce); },        [&](Writer& w) { w.bytes(e.conversation_id); },
      [&](Writer& w) { w.bytes(e.payload_hash); }, [&](Writer& w) { w.uint(e.payload_len); },
      [&](Writer& w) { w.bytes(e.payload); },     [&](Writer& w) { w.bytes(e.signature); },
  };
  std::vector<base::Bytes> items;
  for (auto& f : writers) {
    base::Bytes b;
    Writer w(b);
    f(w);
    items.push_back(std::move(b));
  }
  return items;
}

// The head counts the items actually passed in. Leaving one out therefore gives a well-formed
// array of 11, which reaches the field count check, and not input that ends too soon.
base::Bytes assemble(const std::vector<base::Bytes>& items) {
  base::Bytes out;
  Writer(out).array(items.size());
  for (const auto& i : items) out.insert(out.end(), i.begin(), i.end());
  return out;
}

// Dereferenced unchecked, so the argument must be valid hex.
base::Bytes unhex(const std::string& h) { return *base::from_hex(h); }

TEST(Envelope, RoundTripAndValidate) {
  // Covers no payload, a short one, and one above 65535 bytes, whose length needs a four-byte
  // argument.
  for (base::Bytes payload : {base::Bytes{}, base::Bytes{'h', 'i'}, base::Bytes(70000, 0x5a)}) {
    auto e = sample(payload);
    auto wire = e.to_cbor();
    ASSERT_TRUE(wire);
    auto back = Envelope::from_cbor(*wire);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, e);
    // The nonce must be greater than the last one seen, so `nonce - 1` is the highest last-seen
    // value that still passes. The sender field doubles as the public key for the signature check.
    EXPECT_TRUE(back->validate(e.nonce - 1, e.sender, now_micros())) << payload.size();
  }
  // The empty payload hashes as Keccak-256 of no bytes.
  EXPECT_EQ(base::to_hex(sample({}).payload_hash), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
}

TEST(Envelope, WireLayout) {
  auto e = sample();
  auto wire = *e.to_cbor();
  // Array head 0x80 plus 12 fields.
  EXPECT_EQ(wire[0], 0x8c);
  EXPECT_EQ(wire[1], 0x01);  // version
  EXPECT_EQ(wire[2], 0x03);  // PROPOSE
  EXPECT_EQ(wire[3], 0x58);  // 32-byte sender
  EXPECT_EQ(wire[4], 0x20);
  // Comparing with the separately encoded fields pins the order and form of the whole message,
  // beyond the few bytes checked above.
  EXPECT_EQ(assemble(field_items(e)), wire);
}

// The signed bytes are a fixed header followed by the raw payload, not CBOR. Offsets are written
// as byte position times two because the text is hex. The fields start at 0 (version), 1 (type,
// two bytes), 3, 35, 67, 75, 83, 91, 107 and 139, and the payload at 143.
TEST(Envelope, SigningBytesLayout) {
  Envelope e;
  e.version = 1;
  e.msg_type = MsgType::PROPOSE;
  e.sender.fill(0x11);
  e.recipient.fill(0x22);
  // Eight different bytes per number make the byte order visible: big-endian, highest byte first.
  e.timestamp = 0x0102030405060708;
  e.slot = 0x1112131415161718;
  e.nonce = 0x2122232425262728;
  e.conversation_id.fill(0x33);
  e.payload_hash.fill(0x44);
  // The declared length does not match the two payload bytes on purpose of the layout alone:
  // signing copies the field as it stands, and validation compares it.
  e.payload_len = 0x0a0b0c0d;
  e.payload = {0xde, 0xad};
  auto b = e.signing_bytes();
  // Fatal, because taking a substring beyond the end would throw.
  ASSERT_EQ(b.size(), kSignedHeaderSize + 2);
  std::string h = base::to_hex(b);
  EXPECT_EQ(h.substr(0, 6), "010003");
  EXPECT_EQ(h.substr(6, 64), std::string(64, '1'));
  EXPECT_EQ(h.substr(35 * 2, 64), std::string(64, '2'));
  EXPECT_EQ(h.substr(67 * 2, 16), "0102030405060708");
  EXPECT_EQ(h.substr(75 * 2, 16), "1112131415161718");
  EXPECT_EQ(h.substr(83 * 2, 16), "2122232425262728");
  EXPECT_EQ(h.substr(91 * 2, 32), std::string(32, '3'));
  EXPECT_EQ(h.substr(107 * 2, 64), std::string(64, '4'));
  EXPECT_EQ(h.substr(139 * 2, 8), "0a0b0c0d");
  EXPECT_EQ(h.substr(143 * 2), "dead");
}

// Checks the exact message for one wrong item at a time. Fields are judged in order, so where two
// are broken the earlier one is reported: type 0 wins over a bad sender, and a bad payload over a
// bad signature. Range comes before meaning: type 300 fits 16 bits and is an unknown type, while
// 70000 does not fit and is an overflow.
TEST(Envelope, DecodeErrors) {
  // Encoded once and shared; the cases copy the list before changing it, so they cannot affect one
  // another.
  const auto base_items = field_items(sample());
  struct Case {
    const char* name;
    std::function<base::Bytes()> input;
    std::string message;
  } cases[] = {
      {"map", [] { return unhex("a0"); }, "CBOR decode error: expected array"},
      {"11 fields", [&] { auto i = base_items; i.pop_back(); return assemble(i); },
       "CBOR decode error: expected 12 fields, got 11"},
      {"13 fields", [&] { auto i = base_items; i.push_back(unhex("00")); return assemble(i); },
       "CBOR decode error: expected 12 fields, got 13"},
      {"type 0", [&] { auto i = base_items; i[1] = unhex("00"); return assemble(i); }, "unknown message type: 0x00"},
      {"type 16", [&] { auto i = base_items; i[1] = unhex("10"); return assemble(i); }, "unknown message type: 0x10"},
      {"type 300", [&] { auto i = base_items; i[1] = unhex("19012c"); return assemble(i); },
       "unknown message type: 0x12c"},
      {"type 70000", [&] { auto i = base_items; i[1] = unhex("1a00011170"); return assemble(i); },
       "CBOR decode error: u16 overflow"},
      {"type 0 before a broken sender", [&] { auto i = base_items; i[1] = unhex("00"); i[2] = unhex("00"); return assemble(i); },
       "unknown message type: 0x00"},
      {"type as text", [&] { auto i = base_items; i[1] = unhex("6133"); return assemble(i); },
       "CBOR decode error: expected integer"},
      {"version 256", [&] { auto i = base_items; i[0] = unhex("190100"); return assemble(i); },
       "CBOR decode error: u8 overflow"},
      {"version -1", [&] { auto i = base_items; i[0] = unhex("20"); return assemble(i); },
       "CBOR decode error: u8 overflow"},
      {"version float", [&] { auto i = base_items; i[0] = unhex("f93c00"); return assemble(i); },
       "CBOR decode error: expected integer"},
      {"sender 31 bytes", [&] { auto i = base_items; i[2] = unhex("581f" + std::string(62, '1')); return assemble(i); },
       "CBOR decode error: expected 32-byte field"},
      {"recipient null", [&] { auto i = base_items; i[3] = unhex("f6"); return assemble(i); },
       "CBOR decode error: expected bytes"},
      {"timestamp 2^64 bignum", [&] { auto i = base_items; i[4] = unhex("c249010000000000000000"); return assemble(i); },
       "CBOR decode error: u64 overflow"},
      {"slot negative", [&] { auto i = base_items; i[5] = unhex("20"); return assemble(i); },
       "CBOR decode error: u64 overflow"},
      {"nonce tagged", [&] { auto i = base_items; i[6] = unhex("c100"); return assemble(i); },
       "CBOR decode error: expected integer"},
      {"empty conversation id", [&] { auto i = base_items; i[7] = unhex("40"); return assemble(i); },
       "CBOR decode error: expected 16-byte field"},
      {"conversation id as text", [&] { auto i = base_items; i[7] = unhex("6161"); return assemble(i); },
       "CBOR decode error: expected bytes"},
      {"payload hash 16 bytes", [&] { auto i = base_items; i[8] = unhex("50" + std::string(32, '0')); return assemble(i); },
       "CBOR decode error: expected 32-byte field"},
      {"payload_len 2^32", [&] { auto i = base_items; i[9] = unhex("1b0000000100000000"); return assemble(i); },
       "CBOR decode error: u32 overflow"},
      {"payload as text", [&] { auto i = base_items; i[10] = unhex("6161"); return assemble(i); },
       "CBOR decode error: expected bytes"},
      {"signature 63 bytes", [&] { auto i = base_items; i[11] = unhex("583f" + std::string(126, '0')); return assemble(i); },
       "CBOR decode error: expected 64-byte field"},
      {"payload checked before signature",
       [&] { auto i = base_items; i[10] = unhex("f6"); i[11] = unhex("f6"); return assemble(i); },
       "CBOR decode error: expected bytes"},
  };
  for (const auto& c : cases) {
    auto r = Envelope::from_cbor(c.input());
    // Fatal, because reading the error below requires a failed result.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // Reader failures carry the reader's description; input cut anywhere fails.
  auto wire = *sample().to_cbor();
  // Steps of seven sample the cut points, starting with empty input. The full length must not be
  // reached, as that input decodes.
  for (size_t n = 0; n < wire.size(); n += 7) {
    auto r = Envelope::from_cbor(base::ByteView(wire).first(n));
    ASSERT_FALSE(r) << n;
    EXPECT_TRUE(r.error().is<ProtocolError::CborDecode>()) << n;
  }
  // The text after the prefix is the debug form of the reader's own error, including the offset
  // where input ended.
  EXPECT_EQ(Envelope::from_cbor({}).error().message(), "CBOR decode error: Eof { offset: 0 }");
}

// Different encodings of the same fields must decode to an equal envelope, signature included.
// This works because the signed bytes are built from field values and not from the received CBOR.
TEST(Envelope, DecodeAcceptsOtherEncodings) {
  auto e = sample();
  auto items = field_items(e);
  // Indefinite-length array, a long-form integer, an indefinite payload,
  // the nonce as a bignum, and trailing bytes after the item.
  base::Bytes in{0x9f};
  items[0] = unhex("1b0000000000000001");
  // Tag 2 over the single byte 05, which is the sample's nonce.
  items[6] = unhex("c24105");
  // Two one-byte chunks, 68 and 69, join to the payload "hi".
  items[10] = unhex("5f41684169ff");
  for (const auto& i : items) in.insert(in.end(), i.begin(), i.end());
  // This ff closes the indefinite array opened by 9f; the two bytes after it lie outside the item.
  in.push_back(0xff);
  in.push_back(0x00);
  in.push_back(0x13);
  auto back = Envelope::from_cbor(in);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, e);
}

// Version 2 fits the 8-bit field, so decoding accepts it and leaves the refusal to `validate`. The
// signature no longer matches either, but the version is judged first.
TEST(Envelope, DecodeKeepsWhatValidationJudges) {
  auto e = sample();
  e.version = 2;
  auto back = Envelope::from_cbor(*e.to_cbor());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->validate(0, e.sender, now_micros()).error().message(), "unsupported protocol version: 2");
}

TEST(Envelope, ValidateTable) {
  // Timestamps are in microseconds; this is one second.
  const uint64_t s = 1'000'000;
  // A change that does not sign again leaves a signature over the old contents, which shows as
  // "invalid signature". Signing again lets the case get past that check and reach the later one
  // it is about. With the payload "hi", a declared length raised to 3 and signed again then fails
  // on length alone, since the hash still fits.
  struct Case {
    const char* name;
    std::function<void(Envelope&)> change;  // applied after signing unless it re-signs
    // Must be below the envelope's nonce to pass: 5 against 4 is accepted, 7 against 7 is a
    // replay.
    uint64_t last_seen;
    // Passed in place of the real clock, so the limits can be tested exactly. Timestamp 0 against
    // 31 s less one microsecond is 30 whole seconds and passes. The distance counts in both
    // directions: 200 s against 100 s is 100 s off.
    uint64_t now;
    std::string error;  // empty: valid
  } cases[] = {
      {"valid", [](Envelope&) {}, 4, 100 * s, ""},
      {"version 2", [](Envelope& e) { e.version = 2; e.sign(test_key()); }, 4, 100 * s,
       "unsupported protocol version: 2"},
      {"nonce equal", [](Envelope& e) { e.nonce = 7; e.sign(test_key()); }, 7, 100 * s,
       "nonce replay: received 7, last seen 7"},
      {"nonce below", [](Envelope&) {}, 9, 100 * s, "nonce replay: received 5, last seen 9"},
      // The payload itself is part of the signed bytes, so a payload changed
      // in transit breaks the signature; a sender that signs a wrong hash
      // is caught by the hash check.
      {"payload changed", [](Envelope& e) { e.payload[0] ^= 1; }, 4, 100 * s, "invalid signature"},
      {"payload hash signed wrong", [](Envelope& e) { e.payload_hash[0] ^= 1; e.sign(test_key()); }, 4, 100 * s,
       "payload hash mismatch"},
      {"payload changed and re-signed", [](Envelope& e) { e.payload[0] ^= 1; e.sign(test_key()); }, 4, 100 * s,
       "payload hash mismatch"},
      {"payload_len changed", [](Envelope& e) { e.payload_len += 1; }, 4, 100 * s, "invalid signature"},
      {"payload_len re-signed", [](Envelope& e) { e.payload_len += 1; e.sign(test_key()); }, 4, 100 * s,
       "payload length mismatch: declared 3, actual 2"},
      {"signature flipped", [](Envelope& e) { e.signature[0] ^= 1; }, 4, 100 * s, "invalid signature"},
      {"signed by another key",
       [](Envelope& e) { e.sign(ed25519::SigningKey::from_seed(ed25519::Seed{9})); }, 4, 100 * s, "invalid signature"},
      // Whole seconds are compared: 0.999999 s against 31 s is 31 whole seconds.
      {"skew 31 whole seconds", [](Envelope& e) { e.timestamp = 999'999; e.sign(test_key()); }, 4, 31 * s,
       "timestamp out of tolerance: delta 31s exceeds 30s"},
      {"skew 30 whole seconds", [](Envelope& e) { e.timestamp = 0; e.sign(test_key()); }, 4, 31 * s - 1, ""},
      {"from the future", [](Envelope& e) { e.timestamp = 200 * s; e.sign(test_key()); }, 4, 100 * s,
       "timestamp out of tolerance: delta 100s exceeds 30s"},
      {"clock before 1970", [](Envelope& e) { e.timestamp = 0; e.sign(test_key()); }, 4, 100 * s,
       "timestamp out of tolerance: delta 100s exceeds 30s"},
      // Version is judged before the signature, the signature before the nonce.
      {"bad version and signature", [](Envelope& e) { e.version = 3; }, 4, 100 * s, "unsupported protocol version: 3"},
      {"bad signature and nonce", [](Envelope& e) { e.signature[5] ^= 1; }, 9, 100 * s, "invalid signature"},
  };
  for (const auto& c : cases) {
    auto e = sample();
    e.timestamp = 100 * s;
    // Replacing the clock's timestamp invalidates the signature from `build`, so a new one is
    // needed before the case makes its change.
    e.sign(test_key());
    c.change(e);
    // The expected key stays the test key in each case, which is what makes a signature by another
    // key fail.
    auto r = e.validate(c.last_seen, test_key().public_key(), c.now);
    if (c.error.empty()) {
      // The streamed text is evaluated only if the check fails, so the error is not read from a
      // successful result.
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

// Once the timestamps agree, the second envelope must be signed again, because its signature
// covers the time it was built. Full equality then shows that nothing else varies between two
// builds.
TEST(Envelope, BuildIsDeterministicApartFromTheClock) {
  auto a = sample();
  auto b = sample();
  b.timestamp = a.timestamp;
  b.sign(test_key());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.version, 1);
  EXPECT_EQ(a.payload_len, 2u);
  EXPECT_EQ(a.payload_hash, hash::keccak256(a.payload));
  // Read after the envelope was built, so its timestamp cannot be later unless the clock is set
  // back. The lower limit of 60 seconds shows that the unit is microseconds.
  uint64_t now = now_micros();
  EXPECT_LE(a.timestamp, now);
  EXPECT_GT(a.timestamp, now - 60 * 1'000'000);
}

// Checks the two texts of an error and its conversion to the general error type. The display form
// shows a message type in hex with at least two digits (7 as 0x07, 300 as 0x12c), while the debug
// form uses decimal. Quotes and line breaks are escaped in the debug form and left as they are in
// the display form.
TEST(ProtocolError, DisplayAndDebugForms) {
  using PE = ProtocolError;
  struct Case {
    ProtocolError error;
    std::string display, debug, name;
  } cases[] = {
      {PE::UnsupportedVersion{2}, "unsupported protocol version: 2", "UnsupportedVersion(2)", "UnsupportedVersion"},
      {PE::UnknownMsgType{7}, "unknown message type: 0x07", "UnknownMsgType(7)", "UnknownMsgType"},
      {PE::UnknownMsgType{14}, "unknown message type: 0x0e", "UnknownMsgType(14)", "UnknownMsgType"},
      {PE::UnknownMsgType{300}, "unknown message type: 0x12c", "UnknownMsgType(300)", "UnknownMsgType"},
      {PE::InvalidSignature{}, "invalid signature", "InvalidSignature", "InvalidSignature"},
      {PE::NonceReplay{7, 9}, "nonce replay: received 7, last seen 9", "NonceReplay { received: 7, last_seen: 9 }",
       "NonceReplay"},
      {PE::TimestampOutOfTolerance{31, 30}, "timestamp out of tolerance: delta 31s exceeds 30s",
       "TimestampOutOfTolerance { delta_secs: 31, tolerance_secs: 30 }", "TimestampOutOfTolerance"},
      {PE::PayloadHashMismatch{}, "payload hash mismatch", "PayloadHashMismatch", "PayloadHashMismatch"},
      {PE::PayloadLengthMismatch{3, 2}, "payload length mismatch: declared 3, actual 2",
       "PayloadLengthMismatch { declared: 3, actual: 2 }", "PayloadLengthMismatch"},
      {PE::PayloadParseError{11, "invalid outcome value: 3"},
       "payload parse error for msg_type 0x0b: invalid outcome value: 3",
       "PayloadParseError { msg_type: 11, reason: \"invalid outcome value: 3\" }", "PayloadParseError"},
      {PE::EnvelopeTooLarge{65537, 65536}, "envelope too large: 65537 bytes exceeds 65536",
       "EnvelopeTooLarge { size: 65537, limit: 65536 }", "EnvelopeTooLarge"},
      {PE::CborEncode{"x"}, "CBOR encode error: x", "CborEncode(\"x\")", "CborEncode"},
      {PE::CborDecode{"say \"hi\"\n"}, "CBOR decode error: say \"hi\"\n", "CborDecode(\"say \\\"hi\\\"\\n\")",
       "CborDecode"},
      {PE::SenderNotRegistered{}, "sender not registered in the 8004 registry", "SenderNotRegistered",
       "SenderNotRegistered"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.name(), c.name);
    auto err = c.error.to_error();
    EXPECT_EQ(err.message(), c.display);
    EXPECT_EQ(err.kind(), c.error.code());
    // Compares addresses, so the category has to be one shared object and not a fresh one per
    // call.
    EXPECT_EQ(&err.kind().category(), &ProtocolError::category());
    EXPECT_EQ(base::kind_name(err.kind()), c.name);
  }
  // Pins the number of this kind, so a change of its position fails here.
  EXPECT_EQ(ProtocolError(PE::SenderNotRegistered{}).index(), 11u);
}

// Runs both directions, code to type and type to code, over the 15 known codes, and checks both
// spellings of the name.
TEST(MsgType, CodesAndNames) {
  struct Case {
    uint16_t code;
    std::string display, debug;
  } cases[] = {
      {1, "ADVERTISE", "Advertise"},   {2, "DISCOVER", "Discover"},       {3, "PROPOSE", "Propose"},
      {4, "COUNTER", "Counter"},       {5, "ACCEPT", "Accept"},           {6, "REJECT", "Reject"},
      {7, "DELIVER", "Deliver"},       {8, "NOTARIZE_BID", "NotarizeBid"}, {9, "NOTARIZE_ASSIGN", "NotarizeAssign"},
      {10, "VERDICT", "Verdict"},      {11, "FEEDBACK", "Feedback"},       {12, "DISPUTE", "Dispute"},
      {13, "BEACON", "Beacon"},        {14, "BROADCAST", "Broadcast"},     {15, "BOUNTY", "Bounty"},
  };
  for (const auto& c : cases) {
    auto t = msg_type_from_code(c.code);
    ASSERT_TRUE(t) << c.code;
    EXPECT_EQ(code(*t), c.code);
    EXPECT_EQ(display_name(*t), c.display);
    EXPECT_EQ(fmt::format("{}", *t), c.display);
    EXPECT_EQ(debug_name(*t), c.debug);
  }
  // 0 and 16 lie just outside the known range; 65535 is the largest value the parameter can take.
  for (uint16_t bad : {0, 16, 255, 65535}) EXPECT_FALSE(msg_type_from_code(bad)) << bad;
}

// The size bound holds for the widest envelope a builder can make, and is
// exact for the widest nonce, slot and timestamp, across each width of the
// payload's length heads.
TEST(EnvelopeSize, MaxCborSizeBoundsTheEncoding) {
  // The pairs 23/24, 255/256 and 65535/65536 straddle the points where a length head grows. Both
  // `payload_len` and the payload's own head grow there. The other parts add up to 215 bytes, so
  // length 23 gives 215 + 1 + 1 + 23 = 240 and length 24 gives 215 + 2 + 2 + 24 = 243.
  for (size_t len : {0u, 23u, 24u, 255u, 256u, 65535u, 65536u, 65311u, 65312u}) {
    // The largest slot and nonce take nine bytes each, the widest form of a 64-bit integer.
    Envelope e = Envelope::build(MsgType::DISPUTE, test_key().public_key(), test_key().public_key(), UINT64_MAX,
                                 UINT64_MAX, ConversationId{}, base::Bytes(len, 1), test_key());
    // `build` sets the time from the clock, so the widest value is put in afterwards. No new
    // signature is needed: it has 64 bytes whatever it covers, and encoding does not check it.
    e.timestamp = UINT64_MAX;
    auto cbor = e.to_cbor();
    ASSERT_TRUE(cbor.has_value());
    EXPECT_EQ(max_cbor_size(len), cbor->size()) << len;
  }
}

}  // namespace
}  // namespace protocol
