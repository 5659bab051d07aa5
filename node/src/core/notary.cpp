/*
 * Collects the agents that offer to notarise and, for a given conversation, picks one of them and
 * sends it an assignment. The inbound side fills the shared t_.notaries table and the outbound
 * side reads it after an ACCEPT was sent, so a bid counts only if it was heard before that.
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

void InboundHandlers::take_notary_bid(const Envelope& env) {
  kLog.info("NOTARIZE_BID from {} (conversation {})", hex_of(env.sender), hex_of(env.conversation_id));
  if (env.sender != t_.agent_id && t_.notaries.size() < kMaxNotaryCandidates) {
    // The bidder's own peer, not the neighbour that relayed the bid: the
    // assignment is bilateral traffic meant for the bidder.
    t_.notaries.insert_or_assign(env.sender, gate::peer_id_of_agent(env.sender));
  }
  // Runs even for a bid the table did not take, such as one arriving when it is full.
  if (t_.aggregator.url()) t_.aggregator.push(aggregator_record::notarize_bid(env, t_.slot));
}

void OutboundRouter::try_assign_notary(network::PellumSwarm& swarm, const protocol::ConversationId& conv) {
  std::vector<std::pair<AgentId, p2p::PeerId>> candidates;
  for (const auto& [agent, peer] : t_.notaries) {
    if (agent != t_.agent_id) candidates.emplace_back(agent, peer);
  }
  // The draw yields an index into this list, so an empty one must stop here; the ACCEPT has
  // already gone out.
  if (candidates.empty()) return;
  const auto& [agent, peer] = candidates[protocol::NotarizeAssignPayload::draw(conv, candidates.size())];
  Envelope env = build_envelope(MsgType::NOTARIZE_ASSIGN, agent, conv, protocol::NotarizeAssignPayload::encode(agent));
  auto cbor = env.to_cbor();
  if (!cbor) {
    kLog.warn("NOTARIZE_ASSIGN send failed for {}: {}", short_id(agent), cbor.error().message());
    return;
  }
  swarm.send_request(peer, std::move(*cbor));
  t_.batch.record_notarize_assign(protocol::TaskSelectionEntry{conv, agent, t_.slot});
  kLog.info("NOTARIZE_ASSIGN → {} for conversation {}", short_id(agent), hex(conv));
}

}  // namespace node
