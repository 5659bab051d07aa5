#include "core/outbound.hpp"

#include "core/aggregator_records.hpp"
#include "core/node_log.hpp"
#include "protocol/payload.hpp"

namespace node {

using protocol::Envelope;
using protocol::MsgType;

namespace {

// The gossip topic of a type that travels by gossip; BROADCAST's depends on
// its payload and is chosen by the caller.
std::optional<std::string_view> fixed_topic(MsgType t) {
  switch (t) {
    case MsgType::ADVERTISE:
    case MsgType::DISCOVER:
    case MsgType::BEACON:
    case MsgType::BOUNTY:
      return network::kBroadcastTopic;
    case MsgType::NOTARIZE_BID:
      return network::kNotaryTopic;
    case MsgType::FEEDBACK:
      return network::kReputationTopic;
    default:
      return std::nullopt;
  }
}

api::SentConfirmation confirmation(const Envelope& env) { return api::SentConfirmation{env.nonce, hex(env.payload_hash)}; }

}  // namespace

OutboundRouter::OutboundRouter(Tables tables)
    : t_(std::move(tables)),
      // Receivers refuse nonces at or below the last one they saw from us, so
      // a counter restarting low would have every peer that knew this node
      // drop its envelopes for as long as the previous run lasted. Starting
      // from the clock keeps each run above the last.
      nonce_counter_(batch::now_micros()) {}

Envelope OutboundRouter::build_envelope(MsgType type, const AgentId& recipient, const protocol::ConversationId& conv,
                                        base::Bytes payload) {
  ++nonce_counter_;
  return Envelope::build(type, t_.agent_id, recipient, t_.slot, nonce_counter_, conv, std::move(payload), t_.key);
}

base::Status OutboundRouter::publish_envelope(network::PellumSwarm& swarm, const Envelope& env) {
  auto cbor = env.to_cbor();
  if (!cbor) return base::fail(cbor.error().to_error());
  std::string topic;
  if (auto t = fixed_topic(env.msg_type)) {
    topic = std::string(*t);
  } else if (env.msg_type == MsgType::BROADCAST) {
    auto payload = protocol::BroadcastPayload::decode(env.payload);
    if (!payload) {
      return base::fail("BROADCAST payload decode",
                        base::Error(payload.error().debug()).with_kind(payload.error().code()));
    }
    topic = std::string(network::kNamedTopicPrefix) + payload->topic;
    // Publishing does not need the subscription (the fanout carries it); a
    // refused one only means the node hears no answers on the topic.
    if (auto sub = swarm.subscribe(topic); !sub) kLog.warn("Failed to subscribe to {}: {}", topic, sub.error().to_string());
  } else {
    return base::fail(fmt::format("msg_type {} is not a pubsub type", protocol::debug_name(env.msg_type)));
  }
  if (auto st = swarm.publish(topic, *cbor); !st) {
    return base::fail("gossipsub publish", std::move(st.error()));
  }
  return {};
}

base::Status OutboundRouter::send_bilateral(network::PellumSwarm& swarm, const p2p::PeerId& peer, const Envelope& env) {
  auto cbor = env.to_cbor();
  if (!cbor) return base::fail(cbor.error().to_error());
  swarm.send_request(peer, std::move(*cbor));
  return {};
}

std::expected<void, OutboundRouter::Unsent> OutboundRouter::route(network::PellumSwarm& swarm, const Envelope& env) {
  using Step = Unsent::Step;
  if (is_gossip_type(env.msg_type)) {
    if (auto st = publish_envelope(swarm, env); !st) {
      return std::unexpected(Unsent{Step::publish, std::move(st.error())});
    }
    return {};
  }
  auto peer = t_.peers.peer_id_for_agent(env.recipient);
  if (!peer) {
    return std::unexpected(
        Unsent{Step::no_peer, base::Error(fmt::format("no known peer_id for agent {}", hex(env.recipient)))
                                  .with_kind(api::OutboundErrc::no_peer)});
  }
  if (auto st = send_bilateral(swarm, *peer, env); !st) {
    return std::unexpected(Unsent{Step::bilateral, std::move(st.error())});
  }
  return {};
}

// Every envelope the node sends, its own, a hosted agent's or a queued
// broadcast, takes this one path once the peer-to-peer layer has it. The
// envelope log and the batch read nothing of each other, so the order is
// not a rule; a log that fails still leaves the envelope counted.
void OutboundRouter::record_sent(const Envelope& env, std::string_view path) {
  if (auto leaf = t_.log.log(env, LogPath::sent); !leaf) kLog.warn("Logger error on {}: {}", path, leaf.error().message());
  t_.batch.record_message(protocol::code(env.msg_type), env.sender, t_.slot);
}

void OutboundRouter::handle_outbound(network::PellumSwarm& swarm, api::OutboundRequest request) {
  Envelope env = build_envelope(request.msg_type, request.recipient, request.conversation_id, std::move(request.payload));
  auto type = env.msg_type;
  auto fail_with = [&](base::Error error) {
    kLog.warn("Outbound send failed: {}", error.to_string());
    request.reply.send(api::OutboundReply(std::unexpected(std::move(error))));
  };

  if (auto sent = route(swarm, env); !sent) {
    Unsent& unsent = sent.error();
    if (unsent.step != Unsent::Step::publish ||
        unsent.error.root_kind() != p2p::gossipsub::PublishError::InsufficientPeers) {
      return fail_with(std::move(unsent.error));
    }
    if (pending_broadcasts_.size() >= kMaxPendingBroadcasts) {
      kLog.warn("Pending broadcast queue full ({}); dropping {}", kMaxPendingBroadcasts, type);
      // The envelope is gone: saying it was sent would be a lie.
      request.reply.send(
          api::OutboundReply(std::unexpected(base::Error(fmt::format("pending broadcast queue full; {} dropped", type))
                                                   .with_kind(api::OutboundErrc::queue_full))));
      return;
    }
    auto conf = confirmation(env);
    pending_broadcasts_.push_back(std::move(env));
    kLog.debug("No mesh peers — queuing {} (queue len {})", type, pending_broadcasts_.size());
    request.reply.send(api::OutboundReply(std::move(conf)));
    return;
  }

  record_sent(env, "outbound");
  kLog.debug("Sent {} nonce={}", type, env.nonce);
  if (type == MsgType::VERDICT && protocol::verdict_approves(env.payload)) {
    kLog.debug("VERDICT approve for conversation {} (on-chain escrow disabled)", hex(env.conversation_id));
  }
  if (type == MsgType::FEEDBACK) {
    if (auto fb = protocol::FeedbackPayload::decode(env.payload)) {
      t_.aggregator.push(aggregator_record::feedback(env, *fb, t_.slot));
      kLog.info("FEEDBACK sent → {} score={} outcome={}", hex(fb->target_agent), fb->score, fb->outcome);
    }
  }
  if (type == MsgType::ACCEPT) try_assign_notary(swarm, env.conversation_id);
  request.reply.send(api::OutboundReply(confirmation(env)));
}

void OutboundRouter::handle_hosted(network::PellumSwarm& swarm, Envelope env) {
  auto type = env.msg_type;
  if (auto sent = route(swarm, env); !sent) {
    const Unsent& unsent = sent.error();
    switch (unsent.step) {
      case Unsent::Step::publish:
        kLog.warn("Hosted outbound publish failed: {}", unsent.error.to_string());
        break;
      case Unsent::Step::no_peer:
        kLog.warn("Hosted bilateral {}: no known peer_id for recipient {}", type, hex(env.recipient));
        break;
      case Unsent::Step::bilateral:
        kLog.warn("Hosted bilateral send failed ({} → {}): {}", type, hex(env.recipient), unsent.error.to_string());
        break;
    }
    return;
  }
  // Like the node's own envelopes, a hosted one enters the log and the batch
  // only once it was handed to the peer-to-peer layer.
  record_sent(env, "hosted outbound");
}

void OutboundRouter::flush_pending_broadcasts(network::PellumSwarm& swarm) {
  if (pending_broadcasts_.empty()) return;
  std::deque<Envelope> taken;
  taken.swap(pending_broadcasts_);
  kLog.info("Mesh peer joined — flushing {} queued broadcast(s)", taken.size());
  for (auto& env : taken) {
    if (auto st = publish_envelope(swarm, env); !st) {
      kLog.warn("Queued broadcast flush failed ({}): {}", env.msg_type, st.error().to_string());
      if (pending_broadcasts_.size() < kMaxPendingBroadcasts) pending_broadcasts_.push_back(std::move(env));
      continue;
    }
    kLog.debug("Sent {} nonce={}", env.msg_type, env.nonce);
    // A sender never logs or counts its own BEACONs (see send_beacon); any
    // other envelope published now enters the log and the batch like any
    // sent envelope.
    if (env.msg_type == MsgType::BEACON) continue;
    record_sent(env, "outbound");
  }
}

void OutboundRouter::subscribe_named_topic(network::PellumSwarm& swarm, const std::string& name) {
  std::string topic = std::string(network::kNamedTopicPrefix) + name;
  auto r = swarm.subscribe(topic);
  if (!r) {
    kLog.warn("Failed to subscribe to {}: {}", topic, r.error().message());
  } else if (*r) {
    kLog.info("Subscribed to named topic: {}", topic);
  }
}

}  // namespace node
