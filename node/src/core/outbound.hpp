// OutboundRouter: every envelope the node sends. It numbers and signs the
// node's own envelopes, sends each by gossip (its type's topic) or
// bilaterally (to the peer its recipient is bound to), queues the gossip
// that finds no mesh peer yet, and records what was handed to the
// peer-to-peer layer in the envelope log and the batch.
//
// Three callers share one path, route() then record_sent(): the API's
// requests (answered with the nonce and payload hash, or the error), the
// hosted agents' envelopes (signed by the API; failures are logged), and the
// queued broadcasts flushed when a mesh peer joins.
//
//   OutboundRouter out({agent_id, key, config, slot, peers, notaries, log, batch, aggregator});
//   out.handle_outbound(swarm, std::move(request));   // replies on request.reply
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <string>
#include <string_view>

#include "api/state.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "core/aggregator_link.hpp"
#include "core/batch.hpp"
#include "core/envelope_logger.hpp"
#include "core/notary.hpp"
#include "core/peer_state.hpp"
#include "network/build_swarm.hpp"
#include "protocol/ed25519.hpp"
#include "protocol/envelope.hpp"

namespace node {

class OutboundRouter {
 public:
  static constexpr size_t kMaxPendingBroadcasts = 20;

  // What the router reads and records in, owned by the node.
  struct Tables {
    const AgentId& agent_id;
    const protocol::ed25519::SigningKey& key;
    const config::Config& config;
    const uint64_t& slot;  // the chain slot, from the slot poll
    const PeerStateMap& peers;
    const NotaryCandidates& notaries;
    EnvelopeLogger& log;
    BatchAccumulator& batch;
    AggregatorLink& aggregator;
  };

  explicit OutboundRouter(Tables tables);

  // The node's next envelope: the next nonce, the current slot, signed.
  protocol::Envelope build_envelope(protocol::MsgType type, const AgentId& recipient,
                                    const protocol::ConversationId& conv, base::Bytes payload);
  void handle_outbound(network::PellumSwarm& swarm, api::OutboundRequest request);
  void handle_hosted(network::PellumSwarm& swarm, protocol::Envelope env);
  void flush_pending_broadcasts(network::PellumSwarm& swarm);
  void send_beacon(network::PellumSwarm& swarm);
  void subscribe_named_topic(network::PellumSwarm& swarm, const std::string& name);

  uint64_t nonce_counter() const { return nonce_counter_; }
  const std::deque<protocol::Envelope>& pending_broadcasts() const { return pending_broadcasts_; }

 private:
  // Why an envelope did not reach the peer-to-peer layer.
  struct Unsent {
    enum class Step { publish, no_peer, bilateral } step;
    base::Error error;
  };

  base::Status publish_envelope(network::PellumSwarm& swarm, const protocol::Envelope& env);
  base::Status send_bilateral(network::PellumSwarm& swarm, const p2p::PeerId& peer, const protocol::Envelope& env);
  // A gossip type published on its topic, any other type sent to the peer
  // its recipient is bound to.
  std::expected<void, Unsent> route(network::PellumSwarm& swarm, const protocol::Envelope& env);

  // The envelope log and the batch of an envelope that was sent; `path`
  // names the sending path in a log failure's line.
  void record_sent(const protocol::Envelope& env, std::string_view path);
  void try_assign_notary(network::PellumSwarm& swarm, const protocol::ConversationId& conv);

  Tables t_;
  std::deque<protocol::Envelope> pending_broadcasts_;
  uint64_t nonce_counter_;
};

}  // namespace node
