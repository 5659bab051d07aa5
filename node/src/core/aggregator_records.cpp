#include "core/aggregator_records.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "core/node.hpp"
#include "core/node_log.hpp"

namespace node {

namespace aggregator_record {

std::string beacon(std::string_view name, const AgentId& sender, uint64_t slot) {
  nlohmann::json rec;
  rec["msg_type"] = "BEACON";
  rec["name"] = name;
  rec["sender"] = hex(sender);
  rec["slot"] = slot;
  return rec.dump();
}

std::string feedback(const protocol::Envelope& env, const protocol::FeedbackPayload& fb, uint64_t slot) {
  nlohmann::json rec;
  rec["conversation_id"] = hex(fb.conversation_id);
  rec["is_dispute"] = fb.is_dispute;
  rec["msg_type"] = "FEEDBACK";
  rec["outcome"] = fb.outcome;
  auto wire = env.to_cbor();
  rec["raw_b64"] = wire ? nlohmann::json(base::base64::encode(*wire)) : nlohmann::json(nullptr);
  rec["role"] = fb.role;
  rec["score"] = fb.score;
  rec["sender"] = hex(env.sender);
  rec["slot"] = slot;
  rec["target_agent"] = hex(fb.target_agent);
  return rec.dump();
}

std::string notarize_bid(const protocol::Envelope& env, uint64_t slot) {
  nlohmann::json rec;
  rec["conversation_id"] = hex(env.conversation_id);
  rec["msg_type"] = "NOTARIZE_BID";
  rec["sender"] = hex(env.sender);
  rec["slot"] = slot;
  return rec.dump();
}

std::string conversation(const protocol::Envelope& env, uint64_t slot, std::optional<BidValue> bid) {
  nlohmann::json rec;
  rec["conversation_id"] = hex(env.conversation_id);
  rec["msg_type"] = protocol::display_name(env.msg_type);
  rec["sender"] = hex(env.sender);
  rec["slot"] = slot;
  if (env.msg_type == protocol::MsgType::DISPUTE) {
    rec["disputed_agent"] = hex(env.recipient);
  } else {
    rec["recipient"] = hex(env.recipient);
  }
  if (bid) {
    BidValue v = *bid;
    if (v >= std::numeric_limits<int64_t>::min() && v < 0) {
      rec["bid_value"] = static_cast<int64_t>(v);
    } else if (v >= 0 && v <= static_cast<BidValue>(std::numeric_limits<uint64_t>::max())) {
      rec["bid_value"] = static_cast<uint64_t>(v);
    } else {
      // Outside what a JSON integer carries here: the decimal text.
      rec["bid_value"] = fmt::format("{}", v);
    }
  }
  return rec.dump();
}

std::string latency(const AgentId& agent, std::string_view region, uint64_t rtt_ms, uint64_t slot) {
  nlohmann::json rec;
  rec["agent_id"] = hex(agent);
  rec["msg_type"] = "LATENCY";
  rec["region"] = region;
  rec["rtt_ms"] = rtt_ms;
  rec["slot"] = slot;
  return rec.dump();
}

std::string geo(const AgentId& sender, std::string_view country, const std::optional<std::string>& city,
                uint64_t slot) {
  nlohmann::json rec;
  rec["capabilities"] = nlohmann::json::array();
  rec["geo"] = {{"city", city ? nlohmann::json(*city) : nlohmann::json(nullptr)}, {"country", country}};
  rec["msg_type"] = "ADVERTISE";
  rec["sender"] = hex(sender);
  rec["slot"] = slot;
  return rec.dump();
}

}  // namespace aggregator_record

}  // namespace node
