// The records the node sends to the reputation aggregator: one JSON object
// per event, keys in lexicographic order, ids as lowercase hex and `slot` the
// node's current slot when the event happened.
//
//   push_to_aggregator(aggregator_record::beacon(name, agent_id, slot));
//   push_to_aggregator(aggregator_record::conversation(env, slot));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/batch.hpp"
#include "core/peer_state.hpp"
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

// Our location at start, as an ADVERTISE without capabilities.
std::string geo(const AgentId& sender, std::string_view country, const std::optional<std::string>& city,
                uint64_t slot);

}  // namespace node::aggregator_record
