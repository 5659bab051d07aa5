#include "core/node.hpp"

#include "core/node_log.hpp"

namespace node {

using protocol::Envelope;
using protocol::MsgType;

void PellumNode::try_assign_notary(network::PellumSwarm& swarm, const ConversationId& conv) {
  std::vector<std::pair<AgentId, p2p::PeerId>> candidates;
  for (const auto& [agent, peer] : notary_candidates_) {
    if (agent != identity_.agent_id) candidates.emplace_back(agent, peer);
  }
  if (candidates.empty()) return;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | conv[static_cast<size_t>(i)];
  const auto& [agent, peer] = candidates[v % candidates.size()];
  Envelope env = build_envelope(MsgType::NOTARIZE_ASSIGN, agent, conv, base::Bytes(agent.begin(), agent.end()));
  auto cbor = env.to_cbor();
  if (!cbor) {
    kLog.warn("NOTARIZE_ASSIGN send failed for {}: {}", short_id(agent), cbor.error().message());
    return;
  }
  swarm.send_request(peer, std::move(*cbor));
  batch_.record_notarize_assign(SelectionEntry{conv, agent, current_slot_});
  kLog.info("NOTARIZE_ASSIGN → {} for conversation {}", short_id(agent), hex(conv));
}


}  // namespace node
