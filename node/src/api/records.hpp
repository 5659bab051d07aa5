// The records the local API hands to its clients: inbox records, events, the
// node loop's send confirmation and the snapshots of the node's tables.
//
// Inbox records and events are written with their keys in declaration order;
// the confirmation and the snapshots with their keys in ascending byte order
// (as generic JSON objects are); the decoded payload views inside an inbox
// record are such generic objects too. Every key is always written, null
// standing for an absent value.
//
//   std::string text = api::to_json(api::ApiEvent{api::EnvelopeEvent{hex, "Propose", 12}});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace api {

// The FEEDBACK payload as an inbox record shows it.
struct FeedbackView {
  std::string conversation_id;  // 32 hex digits
  bool is_dispute = false;
  std::uint8_t outcome = 0;
  std::uint8_t role = 0;
  std::int8_t score = 0;
  std::string target_agent;  // 64 hex digits
};

struct NotarizeBidView {
  std::uint8_t bid_type = 0;
  std::string conversation_id;
  std::string opaque_b64;
};

struct DeliverView {
  std::optional<std::string> content_type;
  std::string conversation_id;
  std::optional<std::string> inline_b64;
  std::optional<std::uint64_t> payload_size;
  std::optional<std::string> payload_uri;
};

// One envelope that reached the node, as "/ws/inbox" sends it.
struct InboundEnvelope {
  std::string msg_type;         // display name, "PROPOSE"
  std::string sender;           // 64 hex digits
  std::string recipient;        // 64 hex digits, zeros when not addressed
  std::string conversation_id;  // 32 hex digits
  std::uint64_t slot = 0;       // the receiving node's slot
  std::uint64_t nonce = 0;
  std::string payload_b64;
  std::optional<FeedbackView> feedback;
  std::optional<NotarizeBidView> notarize_bid;
  std::optional<DeliverView> deliver;
};

struct EnvelopeEvent {
  std::string sender;
  std::string msg_type;  // debug name, "NotarizeBid"
  std::uint64_t slot = 0;
};
struct PeerRegisteredEvent {
  std::string agent_id;
  std::string peer_id;
};
struct ReputationUpdateEvent {
  std::string agent_id;
  std::int64_t reliability = 0;
  std::int64_t cooperation = 0;
};
struct BatchSubmittedEvent {
  std::uint64_t epoch = 0;
  std::uint32_t message_count = 0;
  std::string batch_hash;
};
// Written as one object whose first key "type" names the variant.
using ApiEvent = std::variant<EnvelopeEvent, PeerRegisteredEvent, ReputationUpdateEvent, BatchSubmittedEvent>;

// The node loop's answer to a send request.
struct SentConfirmation {
  std::uint64_t nonce = 0;
  std::string payload_hash;  // 64 hex digits
};

struct PeerSnapshot {
  std::string agent_id;
  std::optional<std::string> peer_id;
  std::uint64_t last_active_epoch = 0;
};

struct ReputationSnapshot {
  std::string agent_id;
  std::int64_t reliability = 0;
  std::int64_t cooperation = 0;
  std::int64_t notary_accuracy = 0;
  std::uint32_t total_tasks = 0;
  std::uint32_t total_disputes = 0;
  std::uint64_t last_active_epoch = 0;
};

struct BatchSnapshot {
  std::string agent_id;
  std::uint64_t epoch = 0;
  std::uint32_t message_count = 0;
  std::string log_merkle_root;
  std::string batch_hash;  // empty when hashing the batch failed
};

std::string to_json(const InboundEnvelope& r);
std::string to_json(const ApiEvent& e);
std::string to_json(const SentConfirmation& r);
std::string to_json(const PeerSnapshot& r);
std::string to_json(const ReputationSnapshot& r);
std::string to_json(const BatchSnapshot& r);

class JsonWriter;
// For handlers that embed a record in a larger document.
void write_json(JsonWriter& w, const PeerSnapshot& r);
void write_json(JsonWriter& w, const ReputationSnapshot& r);
void write_json(JsonWriter& w, const BatchSnapshot& r);
void write_json(JsonWriter& w, const SentConfirmation& r);

}  // namespace api
