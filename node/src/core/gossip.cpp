#include "core/node.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <nlohmann/json.hpp>

#include "core/agent_search.hpp"
#include "core/gate.hpp"
#include "core/node_log.hpp"

namespace node {

namespace asio = boost::asio;
using protocol::Envelope;
using protocol::MsgType;

bool PellumNode::check_rate_limit(const p2p::PeerId& peer) {
  auto v = rate_windows_.check(peer, rate_clock_());
  if (v == InboundRateLimiter::Verdict::untracked) {
    kLog.debug("rate_limiter at capacity — skipping tracking for {}", peer);
  }
  return v != InboundRateLimiter::Verdict::refuse;
}


// The verdicts for the gossip layer (gossipsub v1.1 extended validation).
// Reject drops the message and charges P4, the invalid-message penalty, to
// every peer that relayed it: it is kept for envelopes no honest relay could
// have passed on, whatever it knew (oversized, not an envelope, a BEACON not
// naming its own key, a bad signature, version, payload hash or length, a
// clock off by more than the tolerance). Ignore drops without penalty where
// the fault need not be the relay's: the relay's own rate window (it may
// merely carry a busy topic), a nonce already seen (the same envelope
// reaching us again by another path, or after our restart) and a sender
// whose BEACON we have not had yet (other nodes may know its key).
p2p::gossipsub::ValidationResult PellumNode::handle_pubsub_message(const p2p::PeerId& source,
                                                                 const p2p::gossipsub::GossipMessage& message) {
  using p2p::gossipsub::ValidationResult;
  if (!check_rate_limit(source)) {
    kLog.debug("Rate limit exceeded for pubsub peer {} — dropping", source);
    return ValidationResult::ignore;
  }
  if (message.data.size() > gate::kMaxEnvelopeSize) {
    kLog.debug("Pubsub envelope too large from {}: {}", source,
               protocol::ProtocolError(protocol::ProtocolError::EnvelopeTooLarge{message.data.size(), gate::kMaxEnvelopeSize}));
    return ValidationResult::reject;
  }
  auto decoded = Envelope::from_cbor(message.data);
  if (!decoded) {
    kLog.debug("Pubsub CBOR decode failed from {}: {}", source, decoded.error());
    return ValidationResult::reject;
  }
  Envelope& env = *decoded;
  auto ok = gate::verify_gossip(peer_states_, env, batch::now_micros());
  if (!ok) {
    const gate::Refusal& r = ok.error();
    switch (r.stage) {
      case gate::Stage::beacon_key:
        kLog.debug("BEACON from {}: invalid VK in payload", source);
        return ValidationResult::reject;
      case gate::Stage::beacon_validation:
        kLog.debug("BEACON validation failed from {}: {}", source, r.text);
        break;
      case gate::Stage::no_key:
        kLog.debug("No VK for {} — dropping (BEACON required first)", hex_of(env.sender));
        return ValidationResult::ignore;
      default:
        kLog.debug("Envelope validation failed from {}: {}", source, r.text);
        break;
    }
    return r.replay ? ValidationResult::ignore : ValidationResult::reject;
  }
  if (env.msg_type == MsgType::BEACON) process_beacon_payload(env, source);
  peer_states_.touch_epoch(env.sender, current_epoch_);

  if (auto leaf = envelope_logger_.log(env); !leaf) kLog.warn("Logger error: {}", leaf.error().message());
  api().send_event(
      api::ApiEvent{api::EnvelopeEvent{hex(env.sender), std::string(protocol::debug_name(env.msg_type)), current_slot_}});
  api().push_inbound(env, current_slot_);
  push_to_app_webhook(env);
  batch_.record_message(protocol::code(env.msg_type), env.sender, current_slot_);
  gossip_by_topic(message.topic, source, env);
  return ValidationResult::accept;
}

void PellumNode::gossip_by_topic(const std::string& topic, const p2p::PeerId& source, const Envelope& env) {
  (void)source;
  // Hex ids are written only where a line or record is actually made: this
  // runs for every gossip envelope.
  if (topic == network::kNotaryTopic && env.msg_type == MsgType::NOTARIZE_BID) {
    take_notary_bid(env);
    return;
  }
  if (topic == network::kReputationTopic && env.msg_type == MsgType::FEEDBACK) {
    // Reputation bookkeeping of received feedback joins here with the
    // reputation tracker.
    return;
  }
  if (topic.starts_with(network::kNamedTopicPrefix) && env.msg_type == MsgType::BROADCAST) {
    kLog.debug("BROADCAST on topic {} from {}", topic, hex_of(env.sender));
    return;
  }
  if (topic != network::kBroadcastTopic) return;
  if (env.msg_type == MsgType::BOUNTY) {
    auto doc = nlohmann::json::parse(env.payload.begin(), env.payload.end(), nullptr, false);
    if (doc.is_discarded()) return;
    std::string cap;
    double budget = 0.0;
    if (doc.is_object()) {
      if (auto it = doc.find("required_capability"); it != doc.end() && it->is_string()) cap = it->get<std::string>();
      if (auto it = doc.find("max_budget_usd"); it != doc.end() && it->is_number()) budget = it->get<double>();
    }
    if (!cap.empty() && budget > 0.0) {
      kLog.log(base::LogLevel::info,
               {{"from", hex(env.sender)}, {"capability", cap}, {"budget", fmt::format("{}", budget)}},
               "BOUNTY received");
    }
    return;
  }
  if (env.msg_type == MsgType::DISCOVER) {
    kLog.debug("DISCOVER from {}", hex_of(env.sender));
    start_agent_search(env);
    return;
  }
  if (env.msg_type == MsgType::ADVERTISE) {
    kLog.info("ADVERTISE from {} ({} bytes)", hex_of(env.sender), env.payload.size());
    return;
  }
}

void PellumNode::start_agent_search(const Envelope& discover) {
  if (!aggregator_url_) return;
  auto doc = nlohmann::json::parse(discover.payload.begin(), discover.payload.end(), nullptr, false);
  if (doc.is_discarded()) return;
  std::string query;
  if (doc.is_object()) {
    if (auto it = doc.find("query"); it != doc.end() && it->is_string()) query = it->get<std::string>();
  }
  if (query.empty()) return;
  AgentSearch search{agent_search_url(*aggregator_url_, query), std::move(query), identity_.agent_id, discover.sender,
                     discover.conversation_id};
  // Its own task: a slow aggregator never holds up the loop.
  asio::co_spawn(ex_, run_agent_search(std::move(search), http_client_, api()), asio::detached);
}

}  // namespace node
