// The typed payloads: DELIVER, FEEDBACK and BROADCAST as CBOR arrays (an
// absent optional field is null, never left out), NOTARIZE_BID as raw bytes;
// and the raw layouts the node reads of BEACON, PROPOSE/COUNTER (the bid) and
// VERDICT payloads. Every other payload is opaque bytes to the protocol layer.
//
// Decoders check types, sizes and ranges and return PayloadParseError with
// the payload's type code and a reason ("payload parse error for msg_type
// 0x0b: invalid outcome value: 3"); they never return a partial record.
// Encoders check nothing: a receiver's decoder is the judge.
//
//   auto bytes = protocol::FeedbackPayload{conv, target, 80, 2, false, 0}.encode();
//   auto fb = protocol::FeedbackPayload::decode(bytes);
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "protocol/cbor.hpp"
#include "protocol/envelope.hpp"
#include "protocol/error.hpp"

namespace protocol {

struct DeliverPayload {
  ConversationId conversation_id{};
  std::optional<std::string> content_type;
  std::optional<base::Bytes> inline_data;  // `inline` on the wire; a C++ keyword here
  std::optional<std::string> payload_uri;
  std::optional<uint64_t> payload_size;

  // Refuses a payload with neither inline bytes nor a URI.
  static std::expected<DeliverPayload, ProtocolError> decode(base::ByteView bytes);
  base::Bytes encode() const;
  bool operator==(const DeliverPayload&) const = default;
};

struct FeedbackPayload {
  ConversationId conversation_id{};
  AgentId target_agent{};
  int8_t score = 0;     // -100..100
  uint8_t outcome = 0;  // 0 negative, 1 other, 2 positive
  bool is_dispute = false;
  uint8_t role = 0;     // 0: reliability and cooperation, 1: notary accuracy

  static std::expected<FeedbackPayload, ProtocolError> decode(base::ByteView bytes);
  base::Bytes encode() const;
  bool operator==(const FeedbackPayload&) const = default;
};

struct BroadcastPayload {
  std::string topic;  // at most 128 bytes (checked on decode)
  std::string title;  // at most 256 bytes
  std::vector<std::string> tags;  // at most 32
  std::string format;
  std::optional<base::Bytes> content;
  std::optional<std::string> content_type;
  std::optional<uint32_t> chunk_index;
  std::optional<uint32_t> total_chunks;
  std::optional<uint32_t> duration_ms;
  std::optional<uint64_t> price_per_epoch_micro;
  std::optional<uint64_t> epoch;

  static std::expected<BroadcastPayload, ProtocolError> decode(base::ByteView bytes);
  base::Bytes encode() const;
  bool operator==(const BroadcastPayload&) const = default;
};

inline constexpr size_t kMaxTopicBytes = 128;
inline constexpr size_t kMaxTitleBytes = 256;
inline constexpr size_t kMaxTags = 32;

// Raw bytes: bid_type (0 or 1), the 16-byte conversation id, the rest opaque.
struct NotarizeBidPayload {
  uint8_t bid_type = 0;
  ConversationId conversation_id{};
  base::Bytes opaque;

  static std::expected<NotarizeBidPayload, ProtocolError> decode(base::ByteView bytes);
  bool operator==(const NotarizeBidPayload&) const = default;
};

// The raw layouts the node itself reads. None is checked as a whole: each
// reader takes what it needs and leaves the rest opaque.

// BEACON: the sender's agent id (32 bytes), its Ed25519 verifying key (32
// bytes), then its display name in UTF-8.
struct BeaconPayload {
  static constexpr size_t kKeyOffset = 32;
  static constexpr size_t kNameOffset = 64;
  static constexpr size_t kMaxNameBytes = 64;  // receivers read no further

  AgentId agent_id{};
  ed25519::VerifyingKey verifying_key{};
  std::string name;

  base::Bytes encode() const;
  // Bytes 32..63, when the payload holds them (not checked as a point).
  static std::optional<ed25519::VerifyingKey> key(base::ByteView payload);
  // Bytes 64 up to 128, when there are any and they are valid UTF-8 (a
  // name cut inside a character is no name).
  static std::optional<std::string> name_of(base::ByteView payload);
};

// NOTARIZE_ASSIGN: the assigned verifier's agent id (32 bytes); receivers
// ignore anything after it.
struct NotarizeAssignPayload {
  static base::Bytes encode(const AgentId& verifier);
  // Bytes 0..31, when the payload holds them.
  static std::optional<AgentId> verifier(base::ByteView payload);
  // Which of `candidates` bidders a conversation's notary is: the first 8
  // bytes of its id as a little-endian number, modulo the count (at least 1).
  // Every node draws the same one for the same conversation and bidders.
  static size_t draw(const ConversationId& conversation, size_t candidates);
};

// PROPOSE and COUNTER: the bid is bytes 0..15 as a little-endian signed
// 128-bit integer; the rest (JSON terms, for the local API's negotiation
// payloads, NegotiationPayload) is opaque here.
__extension__ typedef __int128 BidAmount;
inline constexpr size_t kBidAmountBytes = 16;
// 0 when the payload is shorter than 16 bytes.
BidAmount bid_amount(base::ByteView payload);
std::array<uint8_t, kBidAmountBytes> encode_bid_amount(BidAmount amount);

// VERDICT: approval is a payload of at least 65 bytes whose first byte is 0.
bool verdict_approves(base::ByteView payload);

// The field readers of the payload decoders; `code` is the type code of the
// payload being decoded, which every error carries.
namespace payload {
std::expected<ConversationId, ProtocolError> bytes16_from_value(const cbor::Value& v, uint16_t code);
std::expected<uint8_t, ProtocolError> u8_from_value(const cbor::Value& v, uint16_t code);
std::expected<bool, ProtocolError> bool_from_value(const cbor::Value& v, uint16_t code);
std::expected<std::string, ProtocolError> text_from_value(const cbor::Value& v, uint16_t code);
std::expected<std::optional<std::string>, ProtocolError> optional_text_from_value(const cbor::Value& v, uint16_t code);
std::expected<std::optional<base::Bytes>, ProtocolError> optional_bytes_from_value(const cbor::Value& v, uint16_t code);
std::expected<std::optional<uint32_t>, ProtocolError> optional_u32_from_value(const cbor::Value& v, uint16_t code);
std::expected<std::optional<uint64_t>, ProtocolError> optional_u64_from_value(const cbor::Value& v, uint16_t code);
}  // namespace payload

}  // namespace protocol
