#include "core/node.hpp"

#include "core/aggregator_records.hpp"
#include "core/gate.hpp"
#include "core/node_log.hpp"

namespace node {

using protocol::Envelope;
using protocol::MsgType;

namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}


}  // namespace

void PellumNode::send_beacon(network::PellumSwarm& swarm) {
  base::Bytes payload(identity_.agent_id.begin(), identity_.agent_id.end());
  const auto& vk = identity_.signing_key.public_key();
  payload.insert(payload.end(), vk.begin(), vk.end());
  payload.insert(payload.end(), settings_.agent_name.begin(), settings_.agent_name.end());
  Envelope env = build_envelope(MsgType::BEACON, AgentId{}, ConversationId{}, std::move(payload));
  auto st = publish_envelope(swarm, env);
  if (st) {
    kLog.debug("BEACON sent (nonce={})", env.nonce);
    push_to_aggregator(aggregator_record::beacon(settings_.agent_name, identity_.agent_id, current_slot_));
    return;
  }
  if (st.error().message().find("InsufficientPeers") != std::string::npos) {
    std::erase_if(pending_broadcasts_, [](const Envelope& e) { return e.msg_type == MsgType::BEACON; });
    if (pending_broadcasts_.size() < kMaxPendingBroadcasts) {
      kLog.debug("No mesh peers — queuing BEACON for flush");
      pending_broadcasts_.push_back(std::move(env));
    }
    return;
  }
  kLog.warn("BEACON publish failed: {}", st.error().message());
}

void PellumNode::process_beacon_payload(const Envelope& env, const p2p::PeerId& from) {
  (void)from;
  const AgentId& sender = env.sender;
  PeerState& st = peer_states_.entry(sender);
  st.verifying_key = sender;
  // An agent is bound to the peer its own key names (its node's libp2p key),
  // never to the neighbour that relayed its BEACON: otherwise a relaying
  // neighbour would receive the agent's bilateral traffic.
  p2p::PeerId peer = gate::peer_id_of_agent(sender);
  if (!st.peer_id) peer_states_.register_peer(sender, peer);
  std::string agent_hex = hex(sender);
  kLog.info("BEACON: registered agent {} (peer {})", agent_hex, peer);
  api().send_event(api::ApiEvent{api::PeerRegisteredEvent{agent_hex, peer.to_string()}});
  api().upsert_peer(sender, api::PeerSnapshot{agent_hex, peer.to_string(), st.last_active_epoch});
  if (env.payload.size() > 64) {
    size_t end = std::min<size_t>(env.payload.size(), 128);
    std::string name(env.payload.begin() + 64, env.payload.begin() + static_cast<std::ptrdiff_t>(end));
    // Only valid UTF-8 becomes a name (a cut inside a character does not).
    bool valid = valid_utf8(name);
    if (valid) {
      kLog.debug("Agent name: {}", name);
      push_to_aggregator(aggregator_record::beacon(name, sender, current_slot_));
    }
  }
}

}  // namespace node
