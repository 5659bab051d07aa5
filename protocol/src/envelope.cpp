/*
 * Builds, signs, encodes, decodes and checks the envelope that carries a message. Building fills
 * in the payload's hash and length and signs last, over a fixed binary layout that is separate
 * from the CBOR form used for transport. Decoding checks only the shape of the twelve fields and
 * the message type. Version, signature, nonce, time and payload are judged afterwards by validate,
 * or by validate_signed when the caller deals with the signature itself.
 */
#include "protocol/envelope.hpp"

#include <chrono>
#include <cstring>

namespace protocol {
namespace {

// Writes the low n bytes of v, highest first; anything above them is dropped. The value 0x0102
// with n = 4 becomes 00 00 01 02.
void put_be(uint8_t* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

std::unexpected<ProtocolError> decode_error(std::string message) {
  return std::unexpected(ProtocolError{ProtocolError::CborDecode{std::move(message)}});
}

// The length must match exactly: a shorter or longer string is refused, never padded or cut.
template <size_t N>
std::expected<std::array<uint8_t, N>, ProtocolError> fixed_bytes(const cbor::Value& v) {
  const auto* b = v.as_bytes();
  if (!b) return decode_error("expected bytes");
  if (b->size() != N) return decode_error(fmt::format("expected {}-byte field", N));
  std::array<uint8_t, N> out;
  std::memcpy(out.data(), b->data(), N);
  return out;
}

// Whatever to_unsigned refuses for the given max is reported with the caller's overflow text, so
// each width names itself in the error.
std::expected<uint64_t, ProtocolError> unsigned_from_value(const cbor::Value& v, uint64_t max,
                                                           std::string_view overflow) {
  const auto* i = v.as_integer();
  if (!i) return decode_error("expected integer");
  auto u = i->to_unsigned(max);
  if (!u) return decode_error(std::string(overflow));
  return *u;
}

}  // namespace

namespace envelope {
std::expected<AgentId, ProtocolError> bytes32_from_value(const cbor::Value& v) { return fixed_bytes<32>(v); }
std::expected<ConversationId, ProtocolError> bytes16_from_value(const cbor::Value& v) { return fixed_bytes<16>(v); }
std::expected<ed25519::Signature, ProtocolError> bytes64_from_value(const cbor::Value& v) {
  return fixed_bytes<64>(v);
}
std::expected<base::Bytes, ProtocolError> bytes_from_value(const cbor::Value& v) {
  const auto* b = v.as_bytes();
  if (!b) return decode_error("expected bytes");
  return *b;
}
std::expected<uint64_t, ProtocolError> u64_from_value(const cbor::Value& v) {
  return unsigned_from_value(v, UINT64_MAX, "u64 overflow");
}
std::expected<uint32_t, ProtocolError> u32_from_value(const cbor::Value& v) {
  auto u = unsigned_from_value(v, UINT32_MAX, "u32 overflow");
  if (!u) return std::unexpected(std::move(u.error()));
  // Lossless, since the reader above was already bounded by UINT32_MAX.
  return static_cast<uint32_t>(*u);
}
}  // namespace envelope

uint64_t now_micros() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch gives 0; cast to unsigned, a negative count would become a huge
  // timestamp.
  if (since.count() < 0) return 0;
  // Seconds and remainder are converted apart and joined again: 1.5 s gives 1 * 1,000,000 +
  // 500,000.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto sub_micros = std::chrono::duration_cast<std::chrono::microseconds>(since - secs);
  return static_cast<uint64_t>(secs.count()) * 1'000'000 + static_cast<uint64_t>(sub_micros.count());
}

Envelope Envelope::build(MsgType msg_type, const AgentId& sender, const AgentId& recipient, uint64_t slot,
                         uint64_t nonce, const ConversationId& conversation_id, base::Bytes payload,
                         const ed25519::SigningKey& key) {
  Envelope e;
  e.version = 1;
  e.msg_type = msg_type;
  e.sender = sender;
  e.recipient = recipient;
  e.timestamp = now_micros();
  e.slot = slot;
  e.nonce = nonce;
  e.conversation_id = conversation_id;
  // Hash and length have to be taken before the payload is moved away. The signature comes last
  // because it covers every field set here.
  e.payload_hash = hash::keccak256(payload);
  e.payload_len = static_cast<uint32_t>(payload.size());
  e.payload = std::move(payload);
  e.sign(key);
  return e;
}

// The fixed fields run without gaps from byte 0 to byte 143 (139 + 4), integers big-endian, and
// the payload follows. The signature itself is not included. Signer and verifier both call this,
// so a changed offset, width or order makes existing signatures fail.
base::Bytes Envelope::signing_bytes() const {
  base::Bytes out(kSignedHeaderSize + payload.size());
  uint8_t* p = out.data();
  p[0] = version;
  put_be(p + 1, code(msg_type), 2);
  std::memcpy(p + 3, sender.data(), 32);
  std::memcpy(p + 35, recipient.data(), 32);
  put_be(p + 67, timestamp, 8);
  put_be(p + 75, slot, 8);
  put_be(p + 83, nonce, 8);
  std::memcpy(p + 91, conversation_id.data(), 16);
  std::memcpy(p + 107, payload_hash.data(), 32);
  put_be(p + 139, payload_len, 4);
  // An empty payload may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!payload.empty()) std::memcpy(p + kSignedHeaderSize, payload.data(), payload.size());
  return out;
}

// Has to be called again after a change to any other field, as the old signature no longer matches
// the new signing bytes.
void Envelope::sign(const ed25519::SigningKey& key) { signature = key.sign(signing_bytes()); }

std::expected<base::Bytes, ProtocolError> Envelope::to_cbor() const {
  base::Bytes out;
  out.reserve(260 + payload.size());
  cbor::Writer w(out);
  // from_cbor reads these fields by index, so their order and number must change in both places
  // together.
  w.array(12);
  w.uint(version);
  w.uint(code(msg_type));
  w.bytes(sender);
  w.bytes(recipient);
  w.uint(timestamp);
  w.uint(slot);
  w.uint(nonce);
  w.bytes(conversation_id);
  w.bytes(payload_hash);
  w.uint(payload_len);
  w.bytes(payload);
  w.bytes(signature);
  return out;
}

size_t max_cbor_size(size_t payload_len) {
  // The widest envelope with no payload, in the encoder's own bytes; a
  // payload of n bytes adds n and widens the heads of payload_len and of the
  // payload's byte string from the one byte they take for 0.
  Envelope widest;
  widest.timestamp = UINT64_MAX;
  widest.slot = UINT64_MAX;
  widest.nonce = UINT64_MAX;
  // to_cbor has no failing path, so value() has a result to return.
  const size_t empty = widest.to_cbor().value().size();
  base::Bytes head;
  cbor::Writer(head).uint(payload_len);
  // A length of 300 has a 3-byte head, two more than the head of 0. It occurs twice, so the result
  // is empty + 4 + 300.
  return empty + 2 * (head.size() - 1) + payload_len;
}

// Fields are read in order and the first failure is the one returned; no partly filled envelope
// gets out. Neither the signature nor the payload hash is checked here.
std::expected<Envelope, ProtocolError> Envelope::from_cbor(base::ByteView bytes) {
  auto item = cbor::decode(bytes);
  if (!item) return decode_error(item.error().debug());
  auto* a = std::get_if<cbor::Array>(&item->variant());
  if (!a) return decode_error("expected array");
  if (a->size() != 12) return decode_error(fmt::format("expected 12 fields, got {}", a->size()));
  cbor::Array& f = *a;

  Envelope e;
  // Only the range is tested: version 2 decodes, and is turned down later by validate.
  auto version = unsigned_from_value(f[0], UINT8_MAX, "u8 overflow");
  if (!version) return std::unexpected(std::move(version.error()));
  e.version = static_cast<uint8_t>(*version);
  // The type is judged before any later field, so an unknown type is
  // reported as such even when the rest of the envelope is broken too.
  auto type_code = unsigned_from_value(f[1], UINT16_MAX, "u16 overflow");
  if (!type_code) return std::unexpected(std::move(type_code.error()));
  auto type = msg_type_from_code(static_cast<uint16_t>(*type_code));
  if (!type) return std::unexpected(ProtocolError{ProtocolError::UnknownMsgType{static_cast<uint16_t>(*type_code)}});
  e.msg_type = *type;

// Returns from from_cbor itself on failure, and relies on the locals e and f. The do/while makes
// each use a single statement.
#define PELLUM_READ(field, reader, index)   \
  do {                                      \
    auto r = envelope::reader(f[index]);    \
    if (!r) return std::unexpected(std::move(r.error())); \
    e.field = std::move(*r);                \
  } while (0)
  PELLUM_READ(sender, bytes32_from_value, 2);
  PELLUM_READ(recipient, bytes32_from_value, 3);
  PELLUM_READ(timestamp, u64_from_value, 4);
  PELLUM_READ(slot, u64_from_value, 5);
  PELLUM_READ(nonce, u64_from_value, 6);
  PELLUM_READ(conversation_id, bytes16_from_value, 7);
  PELLUM_READ(payload_hash, bytes32_from_value, 8);
  PELLUM_READ(payload_len, u32_from_value, 9);
  // The payload is moved out of the tree rather than copied.
  auto* payload = std::get_if<base::Bytes>(&f[10].variant());
  if (!payload) return decode_error("expected bytes");
  e.payload = std::move(*payload);
  PELLUM_READ(signature, bytes64_from_value, 11);
#undef PELLUM_READ
  return e;
}

std::expected<void, ProtocolError> Envelope::validate(uint64_t last_seen, const ed25519::VerifyingKey& sender_key,
                                                      uint64_t now) const {
  // Tested before the signature so that another version is reported as such and not as a bad
  // signature. validate_signed repeats the test because it can be called alone.
  if (version != 1) return std::unexpected(ProtocolError{ProtocolError::UnsupportedVersion{version}});
  if (!signature_valid(sender_key)) return std::unexpected(ProtocolError{ProtocolError::InvalidSignature{}});
  return validate_signed(last_seen, now);
}

// The signed bytes are rebuilt from the current fields, so a change to any of them since signing
// makes this false.
bool Envelope::signature_valid(const ed25519::VerifyingKey& key) const {
  return ed25519::verify(key, signing_bytes(), signature);
}

std::expected<void, ProtocolError> Envelope::validate_signed(uint64_t last_seen, uint64_t now) const {
  if (version != 1) return std::unexpected(ProtocolError{ProtocolError::UnsupportedVersion{version}});
  // The nonce must be strictly greater: with last_seen 7, 7 is refused and 8 passes, and nonce 0
  // can never pass. Nothing is recorded here; advancing last_seen is up to the caller.
  if (nonce <= last_seen) return std::unexpected(ProtocolError{ProtocolError::NonceReplay{nonce, last_seen}});
  // Whole seconds on both sides, so the window is judged at one-second grain.
  uint64_t t = timestamp / 1'000'000;
  uint64_t n = now / 1'000'000;
  // The smaller is taken from the larger, as an unsigned difference would wrap. 10.9 s against
  // 12.1 s counts as 12 - 10 = 2, and a delta equal to the tolerance still passes.
  uint64_t delta = n > t ? n - t : t - n;
  if (delta > kTimestampToleranceSecs)
    return std::unexpected(ProtocolError{ProtocolError::TimestampOutOfTolerance{delta, kTimestampToleranceSecs}});
  if (hash::keccak256(payload) != payload_hash) return std::unexpected(ProtocolError{ProtocolError::PayloadHashMismatch{}});
  if (payload.size() != payload_len)
    return std::unexpected(ProtocolError{ProtocolError::PayloadLengthMismatch{payload_len, payload.size()}});
  return {};
}

}  // namespace protocol
