#include "core/inbound.hpp"

#include "core/aggregator_records.hpp"
#include "core/gate.hpp"
#include "core/node_log.hpp"

namespace node {

using protocol::Envelope;
using protocol::MsgType;

// The verdicts for the gossip layer (gossipsub v1.1 extended validation).
// Reject drops the message and charges P4, the invalid-message penalty, to
// every peer that relayed it; ignore drops it unscored. What the bytes alone
// decide is held against the relays: data that does not fit, does not decode
// as an envelope, or whose signature fails under its own sender field is
// refused by every node that judges it, so an honest relay, which judges
// before it forwards, never carries it and a relay that does is scored down
// (rejected). A message whose bytes pass is carried on (accepted) whatever
// the rest of the gate says for this node: the sender's key, nonce and
// clock, and whatever else depends on what this node has seen, decide only
// whether this node takes the envelope, so a node that has just started, or
// whose clock differs a little from the sender's, still relays, and nobody is
// charged for a state of ours.
//
// A full rate window is the relay's, not the envelope's: a mesh peer can be
// the first to bring this node almost every envelope of the mesh, and a
// node busy for a moment takes a burst of them at once. That copy is
// refused (retry): not taken and not carried on, while the copy the next
// relay brings is judged afresh, against that relay's window. The window
// still bounds what any one peer feeds this node.
p2p::gossipsub::ValidationResult InboundHandlers::handle_pubsub_message(const p2p::PeerId& source,
                                                                 const p2p::gossipsub::GossipMessage& message) {
  using p2p::gossipsub::ValidationResult;
  bool untracked = false;
  auto judged = gate::judge_gossip(rate_windows_, t_.peers, source, message.data, rate_clock_(),
                                   batch::now_micros(), &untracked);
  if (untracked) kLog.debug("rate_limiter at capacity — skipping tracking for {}", source);
  ValidationResult verdict = judged.relay ? ValidationResult::accept : ValidationResult::reject;
  if (!judged.envelope) {
    const gate::Refusal& r = judged.envelope.error();
    if (r.stage == gate::Stage::rate) verdict = ValidationResult::retry;
    // A relay that floods refused copies would write a line a copy: each
    // relay's refusals of each stage get a line at once, then at most one a
    // minute.
    auto line = refusal_notices_[source][r.stage].bite(rate_clock_());
    if (!line) return verdict;
    std::string more = line->bites > 1 ? fmt::format(" ({} refused from this relay since the last line)", line->bites)
                                       : std::string();
    switch (r.stage) {
      case gate::Stage::rate:
        kLog.debug("Rate limit exceeded for pubsub peer {} — dropping{}", source, more);
        break;
      case gate::Stage::size:
        kLog.debug("Pubsub envelope too large from {}: {}{}", source, r.text, more);
        break;
      case gate::Stage::decode:
        kLog.debug("Pubsub CBOR decode failed from {}: {}{}", source, r.text, more);
        break;
      case gate::Stage::beacon_key:
        kLog.debug("BEACON from {}: invalid VK in payload{}", source, more);
        break;
      case gate::Stage::beacon_validation:
        kLog.debug("BEACON validation failed from {}: {}{}", source, r.text, more);
        break;
      case gate::Stage::no_key:
        kLog.debug("No VK for {} — dropping (BEACON required first){}", hex_of(judged.sender), more);
        break;
      default:
        kLog.debug("Envelope validation failed from {}: {}{}", source, r.text, more);
        break;
    }
    return verdict;
  }
  const Envelope& env = *judged.envelope;
  // Activity first, so the peer snapshot a BEACON writes already counts it.
  gate::record_activity(t_.peers, t_.reputation, env.sender, t_.epochs.current());
  if (env.msg_type == MsgType::BEACON) process_beacon_payload(env, source);

  // Whether its record is written is the log's bounds' business alone: the
  // envelope is taken, relayed and handled whatever they say, so a full log
  // costs the disk's record, never the mesh.
  if (auto leaf = t_.log.log(env, LogPath::gossip, LogFrom{source, address_of(source)}); !leaf) {
    kLog.warn("Logger error: {}", leaf.error().message());
  }
  t_.api.send_event(
      api::ApiEvent{api::EnvelopeEvent{hex(env.sender), std::string(protocol::debug_name(env.msg_type)), t_.slot}});
  t_.api.push_inbound(env, t_.slot);
  t_.webhook.post(env);
  t_.batch.record_message(protocol::code(env.msg_type), env.sender, t_.slot);
  gossip_by_topic(message.topic, source, env);
  return verdict;
}

void InboundHandlers::gossip_by_topic(const std::string& topic, const p2p::PeerId& source, const Envelope& env) {
  (void)source;
  // Hex ids are written only where a line or record is actually made: this
  // runs for every gossip envelope.
  if (topic == network::kNotaryTopic && env.msg_type == MsgType::NOTARIZE_BID) {
    take_notary_bid(env);
    return;
  }
  if (topic == network::kReputationTopic && env.msg_type == MsgType::FEEDBACK) {
    handle_feedback_envelope(env);
    return;
  }
  if (topic.starts_with(network::kNamedTopicPrefix) && env.msg_type == MsgType::BROADCAST) {
    kLog.debug("BROADCAST on topic {} from {}", topic, hex_of(env.sender));
    // The payload is read only for the aggregator's record: without an
    // aggregator nothing would take it.
    if (!t_.aggregator.url()) return;
    auto payload = protocol::BroadcastPayload::decode(env.payload);
    if (!payload) return;
    std::string_view slug = std::string_view(topic).substr(network::kNamedTopicPrefix.size());
    t_.aggregator.push(aggregator_record::broadcast(env, *payload, slug, t_.slot));
    return;
  }
  if (topic != network::kBroadcastTopic) return;
  switch (env.msg_type) {
    case MsgType::BOUNTY: {
      auto doc = aggregator_record::read_json_payload(env.payload);
      if (!doc) return;
      auto bounty = aggregator_record::Bounty::from_json(*doc);
      if (!bounty.offered()) return;
      kLog.log(base::LogLevel::info,
               {{"from", hex(env.sender)},
                {"capability", bounty.required_capability},
                {"budget", fmt::format("{}", bounty.max_budget_usd)}},
               "BOUNTY received");
      t_.aggregator.push(aggregator_record::bounty(env.sender, bounty, t_.slot));
      return;
    }
    case MsgType::DISCOVER:
      kLog.debug("DISCOVER from {}", hex_of(env.sender));
      t_.aggregator.start_agent_search(env);
      return;
    case MsgType::ADVERTISE: {
      kLog.info("ADVERTISE from {} ({} bytes)", hex_of(env.sender), env.payload.size());
      if (!t_.aggregator.url()) return;
      auto doc = aggregator_record::read_json_payload(env.payload);
      if (!doc) return;
      auto ad = aggregator_record::Advertisement::from_json(*doc);
      if (ad.worth_recording()) t_.aggregator.push(aggregator_record::advertise(env.sender, ad, t_.slot));
      return;
    }
    default:
      return;
  }
}

}  // namespace node
