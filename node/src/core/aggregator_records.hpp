// The records the node sends to the reputation aggregator: one JSON object
// per event, keys in lexicographic order, ids as lowercase hex and `slot` the
// node's current slot when the event happened.
//
//   push_to_aggregator(aggregator_record::beacon(name, agent_id, slot));
//   push_to_aggregator(aggregator_record::conversation(env, slot));
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/batch.hpp"
#include "core/peer_state.hpp"
#include "protocol/batch.hpp"
#include "protocol/entropy.hpp"
#include "protocol/envelope.hpp"
#include "protocol/payload.hpp"

namespace node::aggregator_record {

// A BEACON: the one we sent, or the display name of one we received.
std::string beacon(std::string_view name, const AgentId& sender, uint64_t slot);

// A FEEDBACK, sent or received: the payload's fields, and the whole envelope
// as "raw_b64" (its CBOR in base64; null if it does not encode) so that the
// aggregator can check the rater's signature itself.
std::string feedback(const protocol::Envelope& env, const protocol::FeedbackPayload& fb, uint64_t slot);

// A NOTARIZE_BID seen on the notary topic.
std::string notarize_bid(const protocol::Envelope& env, uint64_t slot);

// A bilateral step of a conversation we received (PROPOSE, COUNTER, ACCEPT,
// REJECT, DELIVER, VERDICT, DISPUTE). A DISPUTE names its recipient as
// "disputed_agent", every other type as "recipient". `bid` is set for PROPOSE
// and COUNTER: a JSON integer where one fits in int64 or uint64, else its
// decimal text.
std::string conversation(const protocol::Envelope& env, uint64_t slot, std::optional<BidValue> bid = std::nullopt);

// A ping round trip to a known agent's peer, tagged with our region.
std::string latency(const AgentId& agent, std::string_view region, uint64_t rtt_ms, uint64_t slot);

// A BROADCAST seen on a named topic ("/pellum/v1/t/{slug}"): the payload's
// fields, its content as "content_url" when that is an http(s) URL, and the
// slug of the topic it came on (which the payload's own topic need not match).
std::string broadcast(const protocol::Envelope& env, const protocol::BroadcastPayload& payload,
                      std::string_view topic_slug, uint64_t slot);

// The JSON document of a gossip payload, or nothing when the bytes are not
// one UTF-8 JSON document or nest deeper than `kMaxJsonDepth` (a remote
// document is written out again, and writing recurses).
inline constexpr int kMaxJsonDepth = 128;
std::optional<nlohmann::json> read_json_payload(base::ByteView payload);

// What a BOUNTY asks for. A field that is missing or of another JSON type
// reads as empty, 0 or 0.0; a deadline that is no non-negative integer as 0.
struct Bounty {
  std::string required_capability;
  double max_budget_usd = 0.0;
  uint64_t deadline_secs = 0;
  std::string task_summary;
  std::string conversation_id;  // the payload's own text, not the envelope's id

  static Bounty from_json(const nlohmann::json& doc);
  // Worth a record: a capability and a positive budget.
  bool offered() const { return !required_capability.empty() && max_budget_usd > 0.0; }
};
std::string bounty(const AgentId& sender, const Bounty& b, uint64_t slot);

// What an ADVERTISE says of its sender, read leniently like a BOUNTY.
struct Advertisement {
  static constexpr size_t kMaxCapabilities = 32;
  static constexpr uint64_t kMaxDownpaymentBps = 5000;

  std::vector<std::string> capabilities;  // the first 32 texts
  std::optional<nlohmann::json> geo;      // whatever "geo" holds, null included
  std::optional<std::string> token_address;  // 32 to 44 base58 characters
  nlohmann::json capability_proofs = nlohmann::json::array();
  std::optional<uint64_t> min_token_hold;
  std::optional<uint64_t> downpayment_bps;  // at most 5000
  std::optional<std::pair<double, double>> price_range_usd;

  static Advertisement from_json(const nlohmann::json& doc);
  // Worth a record: a geo, a capability or a token address.
  bool worth_recording() const { return geo || !capabilities.empty() || token_address; }
};
std::string advertise(const AgentId& sender, const Advertisement& ad, uint64_t slot);

// Our location at start, as an ADVERTISE without capabilities.
std::string geo(const AgentId& sender, std::string_view country, const std::optional<std::string>& city,
                uint64_t slot);

// The notaries an epoch's batch names, as hex ids in ascending order, each
// with the number of assignments naming it.
std::string verifier_histogram(const AgentId& agent, uint64_t epoch,
                               std::span<const protocol::TaskSelectionEntry> verifier_ids);

// An epoch's entropy scores; a metric not computed (or not finite) is null.
std::string entropy(const protocol::EntropyVector& v);

}  // namespace node::aggregator_record
