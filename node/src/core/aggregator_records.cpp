#include "core/aggregator_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "core/node_log.hpp"

namespace node {

namespace aggregator_record {

namespace {

// The record as compact JSON. Texts the operator configured (the agent name,
// the region, the country and city) reach records as given, and need not be
// UTF-8: a byte that is not becomes U+FFFD rather than an exception that
// would end the node loop.
std::string record_text(const nlohmann::json& rec) {
  return rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string beacon(std::string_view name, const AgentId& sender, uint64_t slot) {
  nlohmann::json rec;
  rec["msg_type"] = "BEACON";
  rec["name"] = name;
  rec["sender"] = hex(sender);
  rec["slot"] = slot;
  return record_text(rec);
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
  return record_text(rec);
}

std::string notarize_bid(const protocol::Envelope& env, uint64_t slot) {
  nlohmann::json rec;
  rec["conversation_id"] = hex(env.conversation_id);
  rec["msg_type"] = "NOTARIZE_BID";
  rec["sender"] = hex(env.sender);
  rec["slot"] = slot;
  return record_text(rec);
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
  return record_text(rec);
}

std::string latency(const AgentId& agent, std::string_view region, uint64_t rtt_ms, uint64_t slot) {
  nlohmann::json rec;
  rec["agent_id"] = hex(agent);
  rec["msg_type"] = "LATENCY";
  rec["region"] = region;
  rec["rtt_ms"] = rtt_ms;
  rec["slot"] = slot;
  return record_text(rec);
}

namespace {

nlohmann::json optional_json(const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

// A content URL worth passing on: text that names an http(s) location.
std::optional<std::string> content_url(const std::optional<base::Bytes>& content) {
  if (!content || content->size() <= 6) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(content->data()), content->size());
  if (!base::valid_utf8(text)) return std::nullopt;
  if (!text.starts_with("http://") && !text.starts_with("https://")) return std::nullopt;
  return std::string(text);
}

std::string text_of(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A JSON integer that is not negative (5.0 is a float, not an integer).
std::optional<uint64_t> unsigned_of(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

bool is_base58_address(std::string_view s) {
  static constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  if (s.size() < 32 || s.size() > 44) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return kAlphabet.find(c) != std::string_view::npos; });
}

}  // namespace

std::string broadcast(const protocol::Envelope& env, const protocol::BroadcastPayload& p, std::string_view topic_slug,
                      uint64_t slot) {
  nlohmann::json rec;
  rec["chunk_index"] = optional_json(p.chunk_index);
  rec["content_type"] = optional_json(p.content_type);
  rec["content_url"] = optional_json(content_url(p.content));
  rec["conversation_id"] = hex(env.conversation_id);
  rec["duration_ms"] = optional_json(p.duration_ms);
  rec["epoch"] = optional_json(p.epoch);
  rec["format"] = p.format;
  rec["msg_type"] = "BROADCAST";
  rec["price_per_epoch_micro"] = optional_json(p.price_per_epoch_micro);
  rec["sender"] = hex(env.sender);
  rec["slot"] = slot;
  rec["tags"] = p.tags;
  rec["title"] = p.title;
  rec["topic"] = p.topic;
  rec["topic_slug"] = topic_slug;
  rec["total_chunks"] = optional_json(p.total_chunks);
  return record_text(rec);
}

std::optional<nlohmann::json> read_json_payload(base::ByteView payload) {
  bool too_deep = false;
  nlohmann::json::parser_callback_t depth_check = [&too_deep](int depth, nlohmann::json::parse_event_t,
                                                              nlohmann::json&) {
    if (depth > kMaxJsonDepth) too_deep = true;
    return !too_deep;
  };
  auto doc = nlohmann::json::parse(payload.begin(), payload.end(), depth_check, false);
  if (doc.is_discarded() || too_deep) return std::nullopt;
  return doc;
}

Bounty Bounty::from_json(const nlohmann::json& doc) {
  Bounty b;
  if (!doc.is_object()) return b;
  b.required_capability = text_of(doc, "required_capability");
  if (auto it = doc.find("max_budget_usd"); it != doc.end() && it->is_number()) b.max_budget_usd = it->get<double>();
  b.deadline_secs = unsigned_of(doc, "deadline_secs").value_or(0);
  b.task_summary = text_of(doc, "task_summary");
  b.conversation_id = text_of(doc, "conversation_id");
  return b;
}

std::string bounty(const AgentId& sender, const Bounty& b, uint64_t slot) {
  nlohmann::json rec;
  rec["conversation_id"] = b.conversation_id;
  rec["deadline_secs"] = b.deadline_secs;
  rec["max_budget_usd"] = b.max_budget_usd;
  rec["msg_type"] = "BOUNTY";
  rec["required_capability"] = b.required_capability;
  rec["sender"] = hex(sender);
  rec["slot"] = slot;
  rec["task_summary"] = b.task_summary;
  return record_text(rec);
}

Advertisement Advertisement::from_json(const nlohmann::json& doc) {
  Advertisement ad;
  if (!doc.is_object()) return ad;
  if (auto it = doc.find("capabilities"); it != doc.end() && it->is_array()) {
    for (const auto& c : *it) {
      if (ad.capabilities.size() == kMaxCapabilities) break;
      if (c.is_string()) ad.capabilities.push_back(c.get<std::string>());
    }
  }
  if (auto it = doc.find("geo"); it != doc.end()) ad.geo = *it;
  if (auto it = doc.find("token_address"); it != doc.end() && it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    if (is_base58_address(text)) ad.token_address = text;
  }
  if (auto it = doc.find("capability_proofs"); it != doc.end() && it->is_array()) ad.capability_proofs = *it;
  ad.min_token_hold = unsigned_of(doc, "min_token_hold");
  if (auto bps = unsigned_of(doc, "downpayment_bps")) ad.downpayment_bps = std::min(*bps, kMaxDownpaymentBps);
  if (auto it = doc.find("price_range_usd");
      it != doc.end() && it->is_array() && it->size() == 2 && (*it)[0].is_number() && (*it)[1].is_number()) {
    ad.price_range_usd = std::pair((*it)[0].get<double>(), (*it)[1].get<double>());
  }
  return ad;
}

std::string advertise(const AgentId& sender, const Advertisement& ad, uint64_t slot) {
  nlohmann::json rec;
  rec["capabilities"] = ad.capabilities;
  if (!ad.capability_proofs.empty()) rec["capability_proofs"] = ad.capability_proofs;
  if (ad.downpayment_bps) rec["downpayment_bps"] = *ad.downpayment_bps;
  if (ad.geo) rec["geo"] = *ad.geo;
  if (ad.min_token_hold) rec["min_token_hold"] = *ad.min_token_hold;
  rec["msg_type"] = "ADVERTISE";
  if (ad.price_range_usd) rec["price_range_usd"] = {ad.price_range_usd->first, ad.price_range_usd->second};
  rec["sender"] = hex(sender);
  rec["slot"] = slot;
  if (ad.token_address) rec["token_address"] = *ad.token_address;
  return record_text(rec);
}

std::string geo(const AgentId& sender, std::string_view country, const std::optional<std::string>& city,
                uint64_t slot) {
  nlohmann::json rec;
  rec["capabilities"] = nlohmann::json::array();
  rec["geo"] = {{"city", city ? nlohmann::json(*city) : nlohmann::json(nullptr)}, {"country", country}};
  rec["msg_type"] = "ADVERTISE";
  rec["sender"] = hex(sender);
  rec["slot"] = slot;
  return record_text(rec);
}

std::string verifier_histogram(const AgentId& agent, uint64_t epoch,
                               std::span<const protocol::TaskSelectionEntry> verifier_ids) {
  // Agent ids in byte order are their hex texts in ascending order.
  std::map<AgentId, uint64_t> counts;
  for (const auto& e : verifier_ids) ++counts[e.agent];
  nlohmann::json histogram = nlohmann::json::object();
  for (const auto& [verifier, n] : counts) histogram[hex(verifier)] = n;
  nlohmann::json rec;
  rec["agent_id"] = hex(agent);
  rec["epoch"] = epoch;
  rec["histogram"] = std::move(histogram);
  rec["msg_type"] = "VERIFIER_HISTOGRAM";
  return record_text(rec);
}

std::string entropy(const protocol::EntropyVector& v) {
  auto number = [](std::optional<double> x) {
    return x && std::isfinite(*x) ? nlohmann::json(*x) : nlohmann::json(nullptr);
  };
  nlohmann::json rec;
  rec["agent_id"] = hex(v.agent_id);
  rec["anomaly"] = number(v.anomaly);
  rec["epoch"] = v.epoch;
  rec["hb"] = number(v.hb);
  rec["hs"] = number(v.hs);
  rec["ht"] = number(v.ht);
  rec["hv"] = number(v.hv);
  rec["msg_type"] = "ENTROPY";
  rec["n_hb"] = v.n_hb;
  rec["n_hs"] = v.n_hs;
  rec["n_ht"] = v.n_ht;
  rec["n_hv"] = v.n_hv;
  return record_text(rec);
}

}  // namespace aggregator_record

}  // namespace node
