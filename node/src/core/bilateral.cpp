#include "core/node.hpp"

#include <algorithm>

#include "core/aggregator_records.hpp"
#include "core/gate.hpp"
#include "core/node_log.hpp"
#include "protocol/payload.hpp"

namespace node {

using protocol::Envelope;
using protocol::MsgType;

void PellumNode::handle_bilateral_request(network::PellumSwarm& swarm, const p2p::PeerId& peer, base::Bytes request,
                                          p2p::ResponseChannel channel) {
  static const base::Bytes kAck{'A', 'C', 'K'};
  // Every request is answered "ACK" before any check, so the answer tells a
  // sender nothing about what the gate made of it.
  bool untracked = false;
  auto admitted = gate::admit(rate_windows_, peer, request, rate_clock_(), &untracked);
  if (untracked) kLog.debug("rate_limiter at capacity — skipping tracking for {}", peer);
  swarm.send_response(std::move(channel), kAck);
  if (!admitted) {
    const gate::Refusal& r = admitted.error();
    switch (r.stage) {
      case gate::Stage::rate:
        kLog.debug("Rate limit exceeded for bilateral peer {} — dropping", peer);
        break;
      case gate::Stage::size:
        kLog.debug("Bilateral envelope too large from {}: {}", peer, r.text);
        break;
      default:
        kLog.debug("Bilateral CBOR decode failed from {}: {}", peer, r.text);
        break;
    }
    return;
  }
  Envelope& env = *admitted;
  auto ok = gate::verify_bilateral(peer_states_, env, batch::now_micros());
  if (!ok) {
    if (ok.error().stage == gate::Stage::sender_key) {
      kLog.debug("Invalid sender pubkey in bilateral from {}: {}", peer, ok.error().text);
    } else {
      kLog.debug("Bilateral validation failed from {}: {}", peer, ok.error().text);
    }
    return;
  }
  gate::record_activity(peer_states_, reputation_, env.sender, current_epoch_);
  if (auto leaf = envelope_logger_.log(env); !leaf) kLog.warn("Logger error: {}", leaf.error().message());
  batch_.record_message(protocol::code(env.msg_type), env.sender, current_slot_);
  api().push_inbound(env, current_slot_);
  push_to_app_webhook(env);
  handle_bilateral_by_type(env);
}

void PellumNode::handle_bilateral_by_type(const Envelope& env) {
  auto sender = hex_of(env.sender);
  auto conv = hex_of(env.conversation_id);
  auto record = [&] {
    if (aggregator_url_) push_to_aggregator(aggregator_record::conversation(env, current_slot_));
  };
  switch (env.msg_type) {
    case MsgType::PROPOSE:
    case MsgType::COUNTER: {
      BidValue v = protocol::bid_amount(env.payload);
      batch_.add_bid(protocol::BidValueEntry{env.conversation_id, env.sender, v, current_slot_});
      if (env.msg_type == MsgType::COUNTER) {
        kLog.info("COUNTER from {} for conversation {} (bid={})", sender, conv, v);
      }
      if (aggregator_url_) push_to_aggregator(aggregator_record::conversation(env, current_slot_, v));
      break;
    }
    case MsgType::ACCEPT:
      kLog.info("ACCEPT from {} for conversation {}", sender, conv);
      batch_.record_accept(protocol::TaskSelectionEntry{env.conversation_id, env.sender, current_slot_});
      record();
      break;
    case MsgType::REJECT:
      kLog.info("REJECT from {} for conversation {}", sender, conv);
      record();
      break;
    case MsgType::DELIVER:
      kLog.info("DELIVER from {} for conversation {}", sender, conv);
      record();
      break;
    case MsgType::NOTARIZE_ASSIGN:
      if (auto verifier = protocol::NotarizeAssignPayload::verifier(env.payload)) {
        batch_.record_notarize_assign(protocol::TaskSelectionEntry{env.conversation_id, *verifier, current_slot_});
      } else {
        kLog.debug("NOTARIZE_ASSIGN from {} has short payload — verifier_id not recorded", sender);
      }
      break;
    case MsgType::VERDICT:
      ++batch_.tasks_completed;
      kLog.info("VERDICT received from {} for conversation {}", sender, conv);
      record();
      break;
    case MsgType::DISPUTE:
      ++batch_.disputes;
      reputation_.record_dispute(env.sender);
      kLog.warn("DISPUTE from {} on conversation {}", sender, conv);
      record();
      break;
    default:
      break;
  }
}

}  // namespace node
