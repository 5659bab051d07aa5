// Notaries: the agents that bid, on the notary topic, to notarise a
// conversation (their NOTARIZE_BID). The node keeps the bidders it heard,
// each bound to its own node's peer, and when it ACCEPTs a conversation
// draws one of them (NotarizeAssignPayload::draw over the conversation id)
// and sends it the NOTARIZE_ASSIGN.
#pragma once

#include <cstddef>
#include <unordered_map>

#include "core/peer_state.hpp"
#include "p2p/peer_id.hpp"

namespace node {

// Bidders by agent id; at most kMaxNotaryCandidates, never this node itself.
using NotaryCandidates = std::unordered_map<AgentId, p2p::PeerId, AgentIdHash>;
inline constexpr size_t kMaxNotaryCandidates = 100;

}  // namespace node
