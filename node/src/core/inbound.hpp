// InboundHandlers: what the node does with what the mesh brings. Gossip and
// bilateral envelopes pass the gate (rate window, size, decoding, the
// sender's key, nonce and clock), then enter the envelope log, the batch,
// the inbox and the app webhook, and their type's own work: peer bindings
// from BEACONs, notary bids, reputation from FEEDBACK, the aggregator's
// records, agent searches for DISCOVER. The behaviour and swarm events
// (identify, mDNS, ping, request-response, relay, hole punching, AutoNAT)
// are handled here too.
//
// Written in one file a concern: gossip.cpp, bilateral.cpp,
// behaviour_events.cpp, beacon.cpp (what a received BEACON teaches),
// notary.cpp (the bids) and feedback.cpp.
//
//   InboundHandlers in({agent_id, config, slot, epochs, peers, ...});
//   auto verdict = in.handle_pubsub_message(source, message);   // for the gossip layer
#pragma once

#include <chrono>
#include <map>
#include <unordered_map>

#include "api/state.hpp"
#include "base/limit_notice.hpp"
#include "config/config.hpp"
#include "core/aggregator_link.hpp"
#include "core/app_webhook.hpp"
#include "core/batch.hpp"
#include "core/envelope_logger.hpp"
#include "core/epoch_clock.hpp"
#include "core/gate.hpp"
#include "core/notary.hpp"
#include "core/outbound.hpp"
#include "core/peer_state.hpp"
#include "core/rate_limiter.hpp"
#include "core/reputation.hpp"
#include "network/build_swarm.hpp"
#include "protocol/envelope.hpp"

namespace node {

// Log lines quote at most this much of a text a peer chose.
inline constexpr size_t kMaxQuotedPeerText = 128;

class InboundHandlers {
 public:
  // What the handlers read and record in, owned by the node. The outbound
  // router is there for the queued broadcasts a newly subscribed peer lets
  // out.
  struct Tables {
    const AgentId& agent_id;
    const config::Config& config;
    const uint64_t& slot;  // the chain slot, from the slot poll
    const EpochClock& epochs;
    PeerStateMap& peers;
    ReputationTracker& reputation;
    EnvelopeLogger& log;
    BatchAccumulator& batch;
    NotaryCandidates& notaries;
    api::ApiState api;
    AppWebhook& webhook;
    AggregatorLink& aggregator;
    OutboundRouter& outbound;
  };
  // The monotonic clock of the rate windows and of the spacing of LATENCY
  // records (tests and benchmarks move it by hand).
  using RateClockFn = InboundRateLimiter::Clock::time_point (*)();

  explicit InboundHandlers(Tables tables) : t_(std::move(tables)) {}

  void set_rate_clock(RateClockFn fn) { rate_clock_ = fn; }

  void handle_behaviour_event(network::PellumSwarm& swarm, network::PellumBehaviourEvent event);
  void handle_swarm_event(network::PellumSwarm& swarm, const p2p::SwarmEvent& event);
  // Returns the verdict the gossip layer is given on the message.
  p2p::gossipsub::ValidationResult handle_pubsub_message(const p2p::PeerId& source,
                                                         const p2p::gossipsub::GossipMessage& message);
  void handle_bilateral_request(network::PellumSwarm& swarm, const p2p::PeerId& peer, base::Bytes request,
                                p2p::ResponseChannel channel);
 private:
  // What a BEACON teaches: the sender's key and its own node's peer.
  void process_beacon_payload(const protocol::Envelope& env, const p2p::PeerId& from);
  // A FEEDBACK taken from the reputation topic.
  void handle_feedback_envelope(const protocol::Envelope& env);
  void take_notary_bid(const protocol::Envelope& bid);
  void handle_relay(const p2p::relay::ServerEvent& ev);
  void handle_relay_client(const p2p::relay::ClientEvent& ev);
  void handle_ping(const p2p::PingEvent& ev);
  void handle_identify(network::PellumSwarm& swarm, const p2p::IdentifyEvent& ev);
  void handle_mdns(network::PellumSwarm& swarm, const p2p::mdns::MdnsEvent& ev);
  void handle_request_response(network::PellumSwarm& swarm, p2p::RequestResponseEvent ev);
  void handle_gossipsub(network::PellumSwarm& swarm, p2p::gossipsub::GossipsubEvent ev);
  void handle_bilateral_by_type(const protocol::Envelope& env);
  void gossip_by_topic(const std::string& topic, const p2p::PeerId& source, const protocol::Envelope& env);

  Tables t_;
  InboundRateLimiter rate_windows_;
  RateClockFn rate_clock_ = &InboundRateLimiter::Clock::now;
  // When each connected peer's round trip was last reported.
  std::unordered_map<p2p::PeerId, std::chrono::steady_clock::time_point> latency_reports_;
  // The IP each connected peer came from, for its address's share of the
  // envelope log; none for a peer reached through a relay.
  std::unordered_map<p2p::PeerId, boost::asio::ip::address> peer_addresses_;
  std::optional<boost::asio::ip::address> address_of(const p2p::PeerId& peer) const {
    auto it = peer_addresses_.find(peer);
    if (it == peer_addresses_.end()) return std::nullopt;
    return it->second;
  }
  // Each connected relay's refused gossip copies, for their log lines: one
  // notice a stage, so that each kind of refusal is said.
  std::unordered_map<p2p::PeerId, std::map<gate::Stage, base::LimitNotice>> refusal_notices_;
  // When each connected peer's failed inbound requests were last logged.
  std::unordered_map<p2p::PeerId, base::LimitNotice> inbound_failure_notices_;
};

}  // namespace node
