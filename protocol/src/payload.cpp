/*
 * Encodes and decodes the payloads that travel inside envelopes. Deliver, feedback and broadcast
 * payloads are CBOR arrays with a fixed number of fields, told apart by position; the others are
 * plain bytes at fixed offsets. The CBOR decoders share read_array and a set of typed readers, and
 * the first failure ends decoding with an error that carries the message type code. Encoders do
 * not apply the limits that decoders check, so a value that can be encoded may still be refused on
 * reading.
 */
#include "protocol/payload.hpp"

#include <algorithm>
#include <cstring>

#include "base/utf8.hpp"

namespace protocol {
namespace {

// Used only to label parse errors; no decoder here compares them with the type of the envelope.
constexpr uint16_t kDeliver = 7;
constexpr uint16_t kNotarizeBid = 8;
constexpr uint16_t kFeedback = 11;
constexpr uint16_t kBroadcast = 14;

std::unexpected<ProtocolError> parse_error(uint16_t code, std::string reason) {
  return std::unexpected(ProtocolError{ProtocolError::PayloadParseError{code, std::move(reason)}});
}

// Steps shared by the CBOR payloads: one item, an array of exactly `fields`.
std::expected<cbor::Array, ProtocolError> read_array(base::ByteView bytes, uint16_t code, size_t fields) {
  auto item = cbor::decode(bytes);
  if (!item) return parse_error(code, item.error().debug());
  auto* a = std::get_if<cbor::Array>(&item->variant());
  if (!a) return parse_error(code, "expected CBOR array");
  // Surplus fields are refused as well as missing ones, so a payload cannot be extended without
  // changing the count on both sides.
  if (a->size() != fields) return parse_error(code, fmt::format("expected {} fields, got {}", fields, a->size()));
  // The array lives inside the local item, so it is moved out before item is destroyed, which also
  // saves copying the tree.
  return std::move(*a);
}

// The result has two layers: the outer one holds an error, the inner one is empty for a CBOR null.
// Null is therefore a success, and callers must test both layers.
std::expected<std::optional<uint64_t>, ProtocolError> optional_unsigned(const cbor::Value& v, uint16_t code,
                                                                        uint64_t max, std::string_view overflow) {
  if (v.is_null()) return std::nullopt;
  const auto* i = v.as_integer();
  if (!i) return parse_error(code, "expected integer or null");
  auto u = i->to_unsigned(max);
  if (!u) return parse_error(code, std::string(overflow));
  return *u;
}

// An absent value is written as null rather than skipped, which keeps the later fields at their
// positions and the field count constant.
void write_optional_text(cbor::Writer& w, const std::optional<std::string>& t) { t ? w.text(*t) : w.null(); }
void write_optional_bytes(cbor::Writer& w, const std::optional<base::Bytes>& b) { b ? w.bytes(*b) : w.null(); }
template <class T>
void write_optional_uint(cbor::Writer& w, const std::optional<T>& v) {
  v ? w.uint(*v) : w.null();
}

}  // namespace

namespace payload {

// Differs from the envelope reader of the same name in its error: a PayloadParseError with the
// type code instead of a CborDecode.
std::expected<ConversationId, ProtocolError> bytes16_from_value(const cbor::Value& v, uint16_t code) {
  const auto* b = v.as_bytes();
  if (!b) return parse_error(code, "expected bytes");
  if (b->size() != 16) return parse_error(code, "expected 16-byte field");
  ConversationId out;
  std::memcpy(out.data(), b->data(), 16);
  return out;
}

std::expected<uint8_t, ProtocolError> u8_from_value(const cbor::Value& v, uint16_t code) {
  const auto* i = v.as_integer();
  if (!i) return parse_error(code, "expected integer");
  auto u = i->to_unsigned(UINT8_MAX);
  if (!u) return parse_error(code, "u8 overflow");
  return static_cast<uint8_t>(*u);
}

std::expected<bool, ProtocolError> bool_from_value(const cbor::Value& v, uint16_t code) {
  const auto* b = v.as_bool();
  if (!b) return parse_error(code, "expected bool");
  return *b;
}

std::expected<std::string, ProtocolError> text_from_value(const cbor::Value& v, uint16_t code) {
  const auto* t = v.as_text();
  if (!t) return parse_error(code, "expected text");
  return *t;
}

std::expected<std::optional<std::string>, ProtocolError> optional_text_from_value(const cbor::Value& v,
                                                                                  uint16_t code) {
  if (v.is_null()) return std::nullopt;
  const auto* t = v.as_text();
  if (!t) return parse_error(code, "expected text or null");
  return *t;
}

std::expected<std::optional<base::Bytes>, ProtocolError> optional_bytes_from_value(const cbor::Value& v,
                                                                                   uint16_t code) {
  if (v.is_null()) return std::nullopt;
  const auto* b = v.as_bytes();
  if (!b) return parse_error(code, "expected bytes or null");
  return *b;
}

std::expected<std::optional<uint32_t>, ProtocolError> optional_u32_from_value(const cbor::Value& v, uint16_t code) {
  auto u = optional_unsigned(v, code, UINT32_MAX, "u32 overflow");
  if (!u) return std::unexpected(std::move(u.error()));
  // A null has to be passed on before the cast, which would otherwise dereference an empty
  // optional. The cast itself loses nothing, as the value was bounded by UINT32_MAX.
  if (!*u) return std::nullopt;
  return static_cast<uint32_t>(**u);
}

std::expected<std::optional<uint64_t>, ProtocolError> optional_u64_from_value(const cbor::Value& v, uint16_t code) {
  return optional_unsigned(v, code, UINT64_MAX, "u64 overflow");
}

}  // namespace payload

// Returns from the surrounding decode function on failure and leaves target unassigned. The
// reader's error is passed on unchanged.
#define PELLUM_TRY(target, expr)                          \
  do {                                                    \
    auto r_ = (expr);                                     \
    if (!r_) return std::unexpected(std::move(r_.error())); \
    target = std::move(*r_);                              \
  } while (0)

std::expected<DeliverPayload, ProtocolError> DeliverPayload::decode(base::ByteView bytes) {
  auto a = read_array(bytes, kDeliver, 5);
  if (!a) return std::unexpected(std::move(a.error()));
  const cbor::Array& f = *a;
  DeliverPayload p;
  PELLUM_TRY(p.conversation_id, payload::bytes16_from_value(f[0], kDeliver));
  PELLUM_TRY(p.content_type, payload::optional_text_from_value(f[1], kDeliver));
  PELLUM_TRY(p.inline_data, payload::optional_bytes_from_value(f[2], kDeliver));
  PELLUM_TRY(p.payload_uri, payload::optional_text_from_value(f[3], kDeliver));
  PELLUM_TRY(p.payload_size, payload::optional_u64_from_value(f[4], kDeliver));
  // At least one source of the content is required, and both together are accepted. What counts is
  // presence, not size: an inline byte string of length 0 satisfies the rule, a null does not.
  if (!p.inline_data && !p.payload_uri)
    return parse_error(kDeliver, "DeliverPayload must have either inline or payload_uri");
  return p;
}

base::Bytes DeliverPayload::encode() const {
  base::Bytes out;
  cbor::Writer w(out);
  // This count and the order of the writes below must agree with the indices used in decode.
  w.array(5);
  w.bytes(conversation_id);
  write_optional_text(w, content_type);
  write_optional_bytes(w, inline_data);
  write_optional_text(w, payload_uri);
  write_optional_uint(w, payload_size);
  return out;
}

std::expected<FeedbackPayload, ProtocolError> FeedbackPayload::decode(base::ByteView bytes) {
  auto a = read_array(bytes, kFeedback, 6);
  if (!a) return std::unexpected(std::move(a.error()));
  const cbor::Array& f = *a;
  FeedbackPayload p;
  PELLUM_TRY(p.conversation_id, payload::bytes16_from_value(f[0], kFeedback));
  const auto* target = f[1].as_bytes();
  if (!target) return parse_error(kFeedback, "expected bytes");
  if (target->size() != 32) return parse_error(kFeedback, "expected 32-byte field");
  std::memcpy(p.target_agent.data(), target->data(), 32);
  const auto* score = f[2].as_integer();
  if (!score) return parse_error(kFeedback, "expected integer");
  // Read wide and compared before narrowing, because a direct cast would turn 200 into -56. The
  // value 200 is reported as an i8 overflow, while 120 fits and is caught by the score range
  // further down.
  auto wide = score->to_int128();
  if (!wide || *wide < -128 || *wide > 127) return parse_error(kFeedback, "i8 overflow");
  p.score = static_cast<int8_t>(*wide);
  PELLUM_TRY(p.outcome, payload::u8_from_value(f[3], kFeedback));
  PELLUM_TRY(p.is_dispute, payload::bool_from_value(f[4], kFeedback));
  PELLUM_TRY(p.role, payload::u8_from_value(f[5], kFeedback));
  // The values are judged only after all six fields have the right type, so a malformed role is
  // reported ahead of an outcome of 3. Outcomes 0 to 2, roles 0 and 1 and scores from -100 to 100,
  // ends included, pass.
  if (p.outcome > 2) return parse_error(kFeedback, fmt::format("invalid outcome value: {}", p.outcome));
  if (p.role > 1) return parse_error(kFeedback, fmt::format("invalid role value: {}", p.role));
  if (p.score < -100 || p.score > 100) return parse_error(kFeedback, fmt::format("score out of range: {}", p.score));
  return p;
}

base::Bytes FeedbackPayload::encode() const {
  base::Bytes out;
  cbor::Writer w(out);
  w.array(6);
  w.bytes(conversation_id);
  w.bytes(target_agent);
  // The score can be negative, so it goes through the signed writer and not through uint like its
  // neighbours.
  w.integer(int64_t{score});
  w.uint(outcome);
  w.boolean(is_dispute);
  w.uint(role);
  return out;
}

// The limits on topic, title and tags are applied once the first four fields are read, so an
// overlong title is reported even if a later field is malformed too.
std::expected<BroadcastPayload, ProtocolError> BroadcastPayload::decode(base::ByteView bytes) {
  auto a = read_array(bytes, kBroadcast, 11);
  if (!a) return std::unexpected(std::move(a.error()));
  const cbor::Array& f = *a;
  BroadcastPayload p;
  PELLUM_TRY(p.topic, payload::text_from_value(f[0], kBroadcast));
  PELLUM_TRY(p.title, payload::text_from_value(f[1], kBroadcast));
  const auto* tags = f[2].as_array();
  if (!tags) return parse_error(kBroadcast, "expected array of text");
  p.tags.reserve(tags->size());
  // One tag that is not text fails the whole payload; it is not skipped.
  for (const auto& t : *tags) {
    const auto* s = t.as_text();
    if (!s) return parse_error(kBroadcast, "expected text");
    p.tags.push_back(*s);
  }
  PELLUM_TRY(p.format, payload::text_from_value(f[3], kBroadcast));
  // The limits count UTF-8 bytes, not characters, and the limit itself is allowed: a topic of 128
  // bytes passes and one of 129 fails. A topic of 64 two-byte letters is thus already full.
  if (p.topic.size() > kMaxTopicBytes)
    return parse_error(kBroadcast, fmt::format("topic too long: {} bytes (max 128)", p.topic.size()));
  if (p.title.size() > kMaxTitleBytes)
    return parse_error(kBroadcast, fmt::format("title too long: {} bytes (max 256)", p.title.size()));
  if (p.tags.size() > kMaxTags) return parse_error(kBroadcast, fmt::format("too many tags: {} (max 32)", p.tags.size()));
  PELLUM_TRY(p.content, payload::optional_bytes_from_value(f[4], kBroadcast));
  PELLUM_TRY(p.content_type, payload::optional_text_from_value(f[5], kBroadcast));
  PELLUM_TRY(p.chunk_index, payload::optional_u32_from_value(f[6], kBroadcast));
  PELLUM_TRY(p.total_chunks, payload::optional_u32_from_value(f[7], kBroadcast));
  PELLUM_TRY(p.duration_ms, payload::optional_u32_from_value(f[8], kBroadcast));
  PELLUM_TRY(p.price_per_epoch_micro, payload::optional_u64_from_value(f[9], kBroadcast));
  PELLUM_TRY(p.epoch, payload::optional_u64_from_value(f[10], kBroadcast));
  return p;
}

base::Bytes BroadcastPayload::encode() const {
  base::Bytes out;
  cbor::Writer w(out);
  w.array(11);
  w.text(topic);
  w.text(title);
  // The tags form a nested array with a count of its own and take up one of the eleven outer
  // fields, however many there are.
  w.array(tags.size());
  for (const auto& t : tags) w.text(t);
  w.text(format);
  write_optional_bytes(w, content);
  write_optional_text(w, content_type);
  write_optional_uint(w, chunk_index);
  write_optional_uint(w, total_chunks);
  write_optional_uint(w, duration_ms);
  write_optional_uint(w, price_per_epoch_micro);
  write_optional_uint(w, epoch);
  return out;
}

#undef PELLUM_TRY

// Agent id, key and name follow each other without separators or lengths. The name must stay last,
// because only the end of the payload marks where it stops.
base::Bytes BeaconPayload::encode() const {
  base::Bytes out(agent_id.begin(), agent_id.end());
  out.insert(out.end(), verifying_key.begin(), verifying_key.end());
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

std::optional<ed25519::VerifyingKey> BeaconPayload::key(base::ByteView payload) {
  // The whole part before the name must be present. The key bytes are copied as they are, without
  // a check that they form a usable key.
  if (payload.size() < kNameOffset) return std::nullopt;
  ed25519::VerifyingKey k;
  std::copy_n(payload.begin() + kKeyOffset, k.size(), k.begin());
  return k;
}

std::optional<std::string> BeaconPayload::name_of(base::ByteView payload) {
  // A payload that ends exactly where the name would begin has no name, so an empty name encodes
  // but comes back as nullopt.
  if (payload.size() <= kNameOffset) return std::nullopt;
  // A longer name is cut, not refused. The cut comes before the UTF-8 check, so the check covers
  // exactly the bytes that are returned.
  size_t n = std::min(payload.size() - kNameOffset, kMaxNameBytes);
  std::string name(reinterpret_cast<const char*>(payload.data() + kNameOffset), n);
  if (!base::valid_utf8(name)) return std::nullopt;
  return name;
}

// Reads the little-endian amount at the front and ignores what follows it, such as the terms of a
// negotiation payload. A payload too short for an amount gives 0, which the caller cannot tell
// from a real bid of 0.
BidAmount bid_amount(base::ByteView payload) {
  if (payload.size() < kBidAmountBytes) return 0;
  __extension__ unsigned __int128 u = 0;
  // Goes from the last byte down to the first, so the first ends up lowest: 01 02 followed by
  // zeros gives 0x0201 = 513. Collecting in an unsigned type keeps the sign bit out of the shifts.
  for (size_t i = kBidAmountBytes; i-- > 0;) u = (u << 8) | payload[i];
  return static_cast<BidAmount>(u);
}

// The inverse of bid_amount, lowest byte first: 513 becomes 01 02 and then zeros. The conversion
// to unsigned keeps the bit pattern of a negative amount, so it survives the round trip.
std::array<uint8_t, kBidAmountBytes> encode_bid_amount(BidAmount amount) {
  __extension__ auto u = static_cast<unsigned __int128>(amount);
  std::array<uint8_t, kBidAmountBytes> out{};
  for (size_t i = 0; i < kBidAmountBytes; ++i, u >>= 8) out[i] = static_cast<uint8_t>(u);
  return out;
}

base::Bytes NotarizeAssignPayload::encode(const AgentId& verifier) { return base::Bytes(verifier.begin(), verifier.end()); }

std::optional<AgentId> NotarizeAssignPayload::verifier(base::ByteView payload) {
  AgentId id;
  // Only a minimum length is required; bytes after the id are ignored.
  if (payload.size() < id.size()) return std::nullopt;
  std::copy_n(payload.begin(), id.size(), id.begin());
  return id;
}

// Takes the first eight bytes of the conversation id as a little-endian number, modulo the number
// of candidates: a first byte of 10 and seven zeros give index 2 among 4. The same id and count
// always give the same index, so parties agree on the candidate only if they hold the list in the
// same order. candidates must not be 0, as the remainder would be undefined.
size_t NotarizeAssignPayload::draw(const ConversationId& conversation, size_t candidates) {
  uint64_t v = 0;
  for (size_t i = 8; i-- > 0;) v = (v << 8) | conversation[i];
  return static_cast<size_t>(v % candidates);
}

// Approval needs at least 65 bytes and a leading 0. The length is tested first so that an empty
// payload is never indexed, and anything shorter counts as not approved. The other 64 bytes are
// not examined here.
bool verdict_approves(base::ByteView payload) { return payload.size() >= 65 && payload[0] == 0; }

std::expected<NotarizeBidPayload, ProtocolError> NotarizeBidPayload::decode(base::ByteView bytes) {
  // One byte of bid type and sixteen of conversation id are required. At exactly 17 bytes the
  // payload is valid and opaque is empty.
  if (bytes.size() < 17) return parse_error(kNotarizeBid, fmt::format("too short: {} bytes (min 17)", bytes.size()));
  if (bytes[0] > 1) return parse_error(kNotarizeBid, fmt::format("unknown bid_type: {:#04x}", bytes[0]));
  NotarizeBidPayload p;
  p.bid_type = bytes[0];
  std::memcpy(p.conversation_id.data(), bytes.data() + 1, 16);
  // The remainder is kept as raw bytes and not interpreted, so damage in it does not show up as a
  // parse error here.
  p.opaque.assign(bytes.begin() + 17, bytes.end());
  return p;
}

}  // namespace protocol
