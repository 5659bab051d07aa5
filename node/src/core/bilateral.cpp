/*
 * Takes a bilateral request from raw bytes to its effects on the node. handle_bilateral_request
 * admits and decodes it, answers, and verifies the envelope; only a verified one reaches the peer
 * activity, the envelope log, the batch, the API inbox and the webhook. handle_bilateral_by_type
 * then adds what depends on the type: batch entries, reputation, log lines and aggregator records.
 * A refusal at either check ends the work with a debug line.
 */
#include "core/inbound.hpp"

#include <algorithm>

#include "core/aggregator_records.hpp"
#include "core/gate.hpp"
#include "core/node_log.hpp"
#include "protocol/payload.hpp"

namespace node {

using protocol::Envelope;
using protocol::MsgType;

void InboundHandlers::handle_bilateral_request(network::PellumSwarm& swarm, const p2p::PeerId& peer, base::Bytes request,
                                          p2p::ResponseChannel channel) {
  static const base::Bytes kAck{'A', 'C', 'K'};
  // Every request is answered "ACK" before any check, so the answer tells a
  // sender nothing about what the gate made of it.
  bool untracked = false;
  // One call covers rate, size and decoding, and the refusal's stage tells which of them failed.
  // `untracked` is separate from the outcome: it reports that the limiter had no room to track
  // this peer.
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
  auto ok = gate::verify_bilateral(t_.peers, env, batch::now_micros());
  if (!ok) {
    if (ok.error().stage == gate::Stage::sender_key) {
      kLog.debug("Invalid sender pubkey in bilateral from {}: {}", peer, ok.error().text);
    } else {
      kLog.debug("Bilateral validation failed from {}: {}", peer, ok.error().text);
    }
    return;
  }
  // This comes after verification, because until then env.sender is only a claim, and activity
  // would be credited to an agent that may not have sent the envelope.
  gate::record_activity(t_.peers, t_.reputation, env.sender, t_.epochs.current());
  // Written or left out by the log's bounds, the envelope is handled alike.
  if (auto leaf = t_.log.log(env, LogPath::bilateral, LogFrom{peer, address_of(peer)}); !leaf) {
    kLog.warn("Logger error: {}", leaf.error().message());
  }
  // Counts the envelope by type and sender; its type's own entries follow through
  // record_bilateral, so the two together make up its share of the batch.
  t_.batch.record_message(protocol::code(env.msg_type), env.sender, t_.slot);
  t_.api.push_inbound(env, t_.slot);
  t_.webhook.post(env);
  handle_bilateral_by_type(env);
}

void InboundHandlers::handle_bilateral_by_type(const Envelope& env) {
  auto sender = hex_of(env.sender);
  auto conv = hex_of(env.conversation_id);
  auto record = [&] {
    // Without an aggregator URL the record is not even built.
    if (t_.aggregator.url()) t_.aggregator.push(aggregator_record::conversation(env, t_.slot));
  };
  // The batch's entries first, in the one place the restart's rebuild of
  // the day's account from the log uses too.
  const bool recorded = t_.batch.record_bilateral(env, t_.slot);
  switch (env.msg_type) {
    case MsgType::PROPOSE:
    case MsgType::COUNTER: {
      BidValue v = protocol::bid_amount(env.payload);
      if (env.msg_type == MsgType::COUNTER) {
        kLog.info("COUNTER from {} for conversation {} (bid={})", sender, conv, v);
      }
      // The bid travels as an extra argument, which the `record` helper does not pass, so these
      // two types push their own record.
      if (t_.aggregator.url()) t_.aggregator.push(aggregator_record::conversation(env, t_.slot, v));
      break;
    }
    case MsgType::ACCEPT:
      kLog.info("ACCEPT from {} for conversation {}", sender, conv);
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
      // record_bilateral returns false only for this type, when the payload names no verifier; the
      // envelope is already counted and logged by then.
      if (!recorded) kLog.debug("NOTARIZE_ASSIGN from {} has short payload — verifier_id not recorded", sender);
      break;
    case MsgType::VERDICT:
      kLog.info("VERDICT received from {} for conversation {}", sender, conv);
      record();
      break;
    case MsgType::DISPUTE:
      // The dispute is noted under the agent that sent it, beside the batch's own dispute counter,
      // which record_bilateral has already raised.
      t_.reputation.record_dispute(env.sender);
      kLog.warn("DISPUTE from {} on conversation {}", sender, conv);
      record();
      break;
    // Other types have had their share in handle_bilateral_request: they are counted, logged and
    // passed on, with no further effect here.
    default:
      break;
  }
}

}  // namespace node
