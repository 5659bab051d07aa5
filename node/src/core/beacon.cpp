/*
 * Announces this node's agent to the network and takes in the announcements of others. send_beacon
 * publishes at once, or leaves the BEACON in the pending queue when there are too few peers to
 * take it. process_beacon_payload updates the peer table first, then tells the API and, when the
 * payload yields a name, the aggregator.
 */
#include "core/inbound.hpp"
#include "core/outbound.hpp"

#include "core/aggregator_records.hpp"
#include "core/gate.hpp"
#include "core/node_log.hpp"
#include "protocol/payload.hpp"

namespace node {

using protocol::Envelope;
using protocol::MsgType;

void OutboundRouter::send_beacon(network::PellumSwarm& swarm) {
  auto payload = protocol::BeaconPayload{t_.agent_id, t_.key.public_key(), t_.config.agent_name};
  Envelope env = build_envelope(MsgType::BEACON, AgentId{}, protocol::ConversationId{}, payload.encode());
  auto st = publish_envelope(swarm, env);
  if (st) {
    kLog.debug("BEACON sent (nonce={})", env.nonce);
    t_.aggregator.push(aggregator_record::beacon(t_.config.agent_name, t_.agent_id, t_.slot));
    return;
  }
  if (st.error().root_kind() == p2p::gossipsub::PublishError::InsufficientPeers) {
    // Older queued BEACONs are removed before the size check, so this path leaves at most one
    // waiting, and a new one can replace it even in a full queue. A queue full of other types
    // drops the new BEACON.
    std::erase_if(pending_broadcasts_, [](const Envelope& e) { return e.msg_type == MsgType::BEACON; });
    if (pending_broadcasts_.size() < kMaxPendingBroadcasts) {
      kLog.debug("No mesh peers — queuing BEACON for flush");
      pending_broadcasts_.push_back(std::move(env));
    }
    return;
  }
  kLog.warn("BEACON publish failed: {}", st.error().message());
}

void InboundHandlers::process_beacon_payload(const Envelope& env, const p2p::PeerId& from) {
  (void)from;
  const AgentId& sender = env.sender;
  PeerState& st = t_.peers.entry(sender);
  // An agent id is its Ed25519 public key, so the sender's id serves as its verifying key.
  st.verifying_key = sender;
  // An agent is bound to the peer its own key names (its node's libp2p key),
  // never to the neighbour that relayed its BEACON: otherwise a relaying
  // neighbour would receive the agent's bilateral traffic.
  p2p::PeerId peer = gate::peer_id_of_agent(sender);
  // A peer already bound, as handle_identify may have done, is kept.
  if (!st.peer_id) t_.peers.register_peer(sender, peer);
  std::string agent_hex = hex(sender);
  kLog.info("BEACON: registered agent {} (peer {})", agent_hex, peer);
  t_.api.send_event(api::ApiEvent{api::PeerRegisteredEvent{agent_hex, peer.to_string()}});
  t_.api.upsert_peer(sender, api::PeerSnapshot{agent_hex, peer.to_string(), st.last_active_epoch});
  if (auto name = protocol::BeaconPayload::name_of(env.payload)) {
    kLog.debug("Agent name: {}", *name);
    t_.aggregator.push(aggregator_record::beacon(*name, sender, t_.slot));
  }
}

}  // namespace node
