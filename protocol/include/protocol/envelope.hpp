// Envelope: the signed unit of every message between nodes.
//
// Twelve fields; the sender signs (Ed25519) a fixed 143-byte big-endian
// header of the first ten followed by the payload, so the payload hash and
// length are signed as carried: a payload changed in transit keeps a valid
// signature and fails the hash check instead. On the wire an envelope is one
// canonical CBOR array of the twelve fields, so each envelope has exactly one
// encoding (the envelope log and its Merkle leaves depend on it).
//
//   auto env = protocol::Envelope::build(MsgType::PROPOSE, me, peer, slot, nonce, conv, body, key);
//   auto wire = env.to_cbor();
//   auto back = protocol::Envelope::from_cbor(*wire);
//   auto ok = back->validate(last_nonce, back->sender, now_micros);
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "base/hex.hpp"
#include "protocol/cbor.hpp"
#include "protocol/ed25519.hpp"
#include "protocol/error.hpp"
#include "protocol/hash.hpp"
#include "protocol/message.hpp"

namespace protocol {

using AgentId = std::array<uint8_t, 32>;
using ConversationId = std::array<uint8_t, 16>;

inline constexpr size_t kSignedHeaderSize = 143;
// The largest envelope, in CBOR bytes, that any path carries or accepts.
inline constexpr size_t kMaxEnvelopeSize = 65536;
// The clock skew an envelope may show, in whole seconds, either way.
inline constexpr uint64_t kTimestampToleranceSecs = 30;

struct Envelope {
  uint8_t version = 1;
  MsgType msg_type = MsgType::ADVERTISE;
  AgentId sender{};
  AgentId recipient{};         // all zero when the message is not addressed
  uint64_t timestamp = 0;      // Unix microseconds when built
  uint64_t slot = 0;           // the Solana slot the sender knew; carried unchecked
  uint64_t nonce = 0;          // the sender's sequence number
  ConversationId conversation_id{};
  hash::Digest payload_hash{};  // keccak256 of payload
  uint32_t payload_len = 0;
  base::Bytes payload;
  ed25519::Signature signature{};

  // Version 1, the clock's time, the payload's hash and length, signed with
  // `key`. Whether `sender` belongs to `key` is not checked: a mismatched
  // pair fails validation at every receiver.
  static Envelope build(MsgType msg_type, const AgentId& sender, const AgentId& recipient, uint64_t slot,
                        uint64_t nonce, const ConversationId& conversation_id, base::Bytes payload,
                        const ed25519::SigningKey& key);

  void sign(const ed25519::SigningKey& key);
  // The 143-byte header followed by the payload.
  base::Bytes signing_bytes() const;

  std::expected<base::Bytes, ProtocolError> to_cbor() const;
  // CborDecode or UnknownMsgType; no size limit of its own (the caller
  // refuses inputs above kMaxEnvelopeSize first). Bytes after the array are
  // ignored.
  static std::expected<Envelope, ProtocolError> from_cbor(base::ByteView bytes);

  // The receiver's checks, in order: version, signature (with `sender_key`
  // alone), nonce above `last_seen`, clock skew against `now_micros`, payload
  // hash, payload length. Changes nothing; the caller records the nonce.
  std::expected<void, ProtocolError> validate(uint64_t last_seen, const ed25519::VerifyingKey& sender_key,
                                              uint64_t now_micros) const;
  // The signature check of validate() alone.
  bool signature_valid(const ed25519::VerifyingKey& key) const;
  // validate() for an envelope whose signature was verified already: version,
  // nonce, clock, payload hash, payload length.
  std::expected<void, ProtocolError> validate_signed(uint64_t last_seen, uint64_t now_micros) const;

  bool operator==(const Envelope&) const = default;
};

// The current Unix time in microseconds, 0 before 1970.
uint64_t now_micros();

// The CBOR size of an envelope with a payload of `payload_len` bytes and its
// timestamp, slot and nonce at their widest: the largest any such envelope
// can have, whatever the values its builder gives those three.
size_t max_cbor_size(size_t payload_len);

// The field readers of the envelope decoder; each error is a CborDecode.
namespace envelope {
std::expected<AgentId, ProtocolError> bytes32_from_value(const cbor::Value& v);
std::expected<ConversationId, ProtocolError> bytes16_from_value(const cbor::Value& v);
std::expected<ed25519::Signature, ProtocolError> bytes64_from_value(const cbor::Value& v);
std::expected<base::Bytes, ProtocolError> bytes_from_value(const cbor::Value& v);
std::expected<uint64_t, ProtocolError> u64_from_value(const cbor::Value& v);
std::expected<uint32_t, ProtocolError> u32_from_value(const cbor::Value& v);
}  // namespace envelope

}  // namespace protocol
