// PellumNode: the node object and its single event loop.
//
// The loop owns the swarm and every table of the node. It takes one event per
// pass from nine sources (swarm events, the API's outbound, hosted-envelope
// and topic queues, and five timers), starting each pass at a randomly drawn
// source so that no busy source starves the others, and handles it to
// completion. Other tasks reach the node only through the API state's queues.
//
// The class is one object, written in one file a concern:
//   node.cpp              construction (configuration, exempt agents, API state)
//   event_loop.cpp        run(): the sources, the timers and the pass over them
//   gossip.cpp            inbound gossip: the verdict, local delivery, per-topic work
//   bilateral.cpp         inbound request-response envelopes, per-type work
//   behaviour_events.cpp  swarm and behaviour events (identify, ping, request-response)
//   outbound.cpp          sending: the API's and hosted agents' envelopes, queued broadcasts
//   beacon.cpp            our BEACON and what a received one teaches
//   notary.cpp            notary bids taken from gossip, the assignment on ACCEPT
//   agent_search.*        a DISCOVER answered from the aggregator's agent search
//   feedback.cpp          FEEDBACK received by gossip: reputation, batch, portfolio
//   aggregator_records.*  the records sent to the reputation aggregator
//   aggregator_client.*   their push, and the hosting heartbeat
//   app_webhook.*         inbound envelopes posted to the agent application
//   push_notary.*         the start-up exchange: push token, wake notice, held messages
//   epoch.cpp             the epoch boundary (batch, entropy, decay) and the envelope log
//
//   PellumNode node(ex, std::move(config), identity, bootstrap, std::move(services));
//   auto st = co_await node.run(*swarm);   // returns on SIGTERM/SIGINT or a fatal API address
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/state.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "core/app_webhook.hpp"
#include "core/batch.hpp"
#include "core/envelope_logger.hpp"
#include "core/node_services.hpp"
#include "core/peer_state.hpp"
#include "core/push_notary.hpp"
#include "core/rate_limiter.hpp"
#include "core/reputation.hpp"
#include "http/detached_sender.hpp"
#include "http/resolver.hpp"
#include "identity/identity.hpp"
#include "network/build_swarm.hpp"
#include "p2p/keys.hpp"
#include "p2p/multiaddr.hpp"
#include "protocol/envelope.hpp"

namespace node {

using ConversationId = std::array<uint8_t, 16>;

// Serves the local API on `addr`; provided by the program (the API server).
using ApiServeFn =
    std::function<void(api::ApiState state, boost::asio::ip::tcp::endpoint addr, std::vector<std::string> cors)>;
// One getSlot call; provided by the program (the Solana JSON-RPC client).
using SlotPollFn = std::function<boost::asio::awaitable<base::Result<uint64_t>>()>;

class PellumNode {
 public:
  static constexpr size_t kMaxPendingBroadcasts = 20;
  static constexpr size_t kMaxNotaryCandidates = 100;

  // Builds the API state on `ex` and every table empty; touches no disk
  // except reading "exempt_agents.json" and sends nothing. The configuration
  // is read-only from here on, shared with the API state; an empty
  // agent_name becomes the first 8 hex digits of the agent id, an empty
  // log_dir the working directory.
  PellumNode(boost::asio::any_io_executor ex, config::Config config, identity::AgentIdentity identity,
             std::vector<p2p::Multiaddr> bootstrap_peers, NodeServices services = {});
  ~PellumNode();

  void set_api_server(ApiServeFn fn) { api_serve_ = std::move(fn); }
  void set_slot_poll(SlotPollFn fn) { slot_poll_ = std::move(fn); }
  // The node's monotonic clock: the inbound rate windows and the spacing of
  // LATENCY records (tests and benchmarks move it by hand).
  using RateClockFn = InboundRateLimiter::Clock::time_point (*)();
  void set_rate_clock(RateClockFn fn) { rate_clock_ = fn; }
  // The wall clock (Unix microseconds) the epoch boundary and the portfolio
  // read (tests move it by hand). Envelope timestamps keep the real one.
  using WallClockFn = uint64_t (*)();
  void set_wall_clock(WallClockFn fn) { wall_clock_ = fn; }
  // What the start-up exchange with the aggregator is checked by (tests
  // point it at a fake on 127.0.0.1; the program keeps the strict default).
  void set_start_up_access(push_notary::Access access) { start_up_access_ = std::move(access); }

  // The event loop. Must run on the swarm's executor. Returns an error for a
  // non-loopback API address without a secret; returns success after a
  // SIGTERM or SIGINT, once the epoch's envelope log is written.
  boost::asio::awaitable<base::Status> run(network::PellumSwarm& swarm);
  // Ends run() as a signal would (from the loop's executor).
  void request_stop();

  // ---- sending
  protocol::Envelope build_envelope(protocol::MsgType type, const AgentId& recipient, const ConversationId& conv,
                                    base::Bytes payload);
  base::Status publish_envelope(network::PellumSwarm& swarm, const protocol::Envelope& env);
  base::Status send_bilateral(network::PellumSwarm& swarm, const p2p::PeerId& peer, const protocol::Envelope& env);
  void handle_outbound(network::PellumSwarm& swarm, api::OutboundRequest request);
  void handle_hosted(network::PellumSwarm& swarm, protocol::Envelope env);
  void flush_pending_broadcasts(network::PellumSwarm& swarm);
  // The envelope log and the batch of an envelope that was sent; `path`
  // names the sending path in a log failure's line.
  void record_sent(const protocol::Envelope& env, std::string_view path);
  void send_beacon(network::PellumSwarm& swarm);
  void subscribe_named_topic(network::PellumSwarm& swarm, const std::string& name);

  // ---- receiving
  void handle_behaviour_event(network::PellumSwarm& swarm, network::PellumBehaviourEvent event);
  void handle_swarm_event(network::PellumSwarm& swarm, const p2p::SwarmEvent& event);
  // Returns the verdict the gossip layer is given on the message.
  p2p::gossipsub::ValidationResult handle_pubsub_message(const p2p::PeerId& source,
                                                         const p2p::gossipsub::GossipMessage& message);
  void handle_bilateral_request(network::PellumSwarm& swarm, const p2p::PeerId& peer, base::Bytes request,
                                p2p::ResponseChannel channel);
  void process_beacon_payload(const protocol::Envelope& env, const p2p::PeerId& from);
  // A FEEDBACK taken from the reputation topic.
  void handle_feedback_envelope(const protocol::Envelope& env);

  // ---- start-up
  // The check of the configured aggregator URL (a lookup of its name),
  // which run() makes first: until it passed, the node has no aggregator
  // and no blob store. Construction sends nothing.
  boost::asio::awaitable<void> check_aggregator_url(
      std::shared_ptr<http::Resolver> resolver = http::system_resolver());
  // Push token, wake notice and held messages, once before the loop starts
  // (run() does it); only with an aggregator URL. Failures are logged.
  boost::asio::awaitable<void> exchange_with_aggregator_at_start();

  // ---- epochs and shutdown
  // Runs the boundary when the wall clock has entered a later epoch: the
  // log file, the batch and its records, a new batch, reputation decay.
  void check_epoch_boundary();
  // Writes the current epoch's buffered envelopes (at shutdown).
  base::Status flush_envelope_log();
  // The once-a-second write of the envelope log; a failure is logged when
  // it starts and when it ends, not every second.
  void write_envelope_log();

  // ---- state, for the loop and for tests
  const api::ApiState& api() const { return parts_->state; }
  const AgentId& agent_id() const { return identity_.agent_id; }
  const config::Config& config() const { return *config_; }
  const std::string& agent_name() const { return config_->agent_name; }
  // The aggregator base URL that passed check_aggregator_url.
  const std::optional<std::string>& aggregator_url() const { return aggregator_url_; }
  uint64_t nonce_counter() const { return nonce_counter_; }
  uint64_t current_slot() const { return current_slot_; }
  void set_current_slot(uint64_t slot);
  const std::deque<protocol::Envelope>& pending_broadcasts() const { return pending_broadcasts_; }
  PeerStateMap& peer_states() { return peer_states_; }
  EnvelopeLogger& envelope_logger() { return envelope_logger_; }
  const BatchAccumulator& batch() const { return batch_; }
  const ReputationTracker& reputation() const { return reputation_; }
  uint64_t current_epoch() const { return current_epoch_; }
  const std::unordered_map<AgentId, p2p::PeerId, AgentIdHash>& notary_candidates() const {
    return notary_candidates_;
  }
  // Takes the three node-bound queue receivers (the loop does this itself).
  api::ApiStateParts& api_parts() { return *parts_; }

 private:
  struct Loop;
  struct Tick;
  using Clock = std::chrono::steady_clock;
  bool poll_once(network::PellumSwarm& swarm, Loop& loop, std::array<Tick, 6>& ticks, Clock::time_point now,
                 int start, const boost::asio::any_io_executor& ex);
  void push_to_aggregator(std::string record_json);
  void start_hosting_heartbeat();
  void push_to_app_webhook(const protocol::Envelope& env);
  void take_notary_bid(const protocol::Envelope& bid);
  void try_assign_notary(network::PellumSwarm& swarm, const ConversationId& conv);
  void handle_relay(const p2p::relay::ServerEvent& ev);
  void handle_relay_client(const p2p::relay::ClientEvent& ev);
  void handle_ping(const p2p::PingEvent& ev);
  void handle_identify(network::PellumSwarm& swarm, const p2p::IdentifyEvent& ev);
  void handle_mdns(network::PellumSwarm& swarm, const p2p::mdns::MdnsEvent& ev);
  void handle_request_response(network::PellumSwarm& swarm, p2p::RequestResponseEvent ev);
  void handle_gossipsub(network::PellumSwarm& swarm, p2p::gossipsub::GossipsubEvent ev);
  void handle_bilateral_by_type(const protocol::Envelope& env);
  void gossip_by_topic(const std::string& topic, const p2p::PeerId& source, const protocol::Envelope& env);
  void start_agent_search(const protocol::Envelope& discover);

  boost::asio::any_io_executor ex_;
  // Never null; the API state holds the same object.
  std::shared_ptr<const config::Config> config_;
  // The configured USDC mint decoded, a value that does not decode counting
  // as none: the hourly inactivity check runs only with one.
  bool usdc_mint_set_ = false;
  identity::AgentIdentity identity_;
  std::optional<std::string> aggregator_url_;
  // Shared with the API state and every outbound task.
  std::shared_ptr<const http::Client> http_client_;
  // Records and webhook posts go out through these, each bounded in what it
  // holds in flight and waiting.
  std::shared_ptr<http::DetachedSender> aggregator_pushes_;
  std::shared_ptr<http::DetachedSender> webhook_posts_;
  // Agent searches running now, each ending on a thread of the executor.
  std::shared_ptr<std::atomic<size_t>> agent_searches_ = std::make_shared<std::atomic<size_t>>(0);
  WebhookTypes webhook_types_;
  push_notary::Access start_up_access_ = push_notary::Access::strict();
  PeerStateMap peer_states_;
  EnvelopeLogger envelope_logger_;
  bool envelope_log_failing_ = false;  // the last timed write of the log failed
  BatchAccumulator batch_;
  ReputationTracker reputation_;
  WallClockFn wall_clock_ = &batch::now_micros;
  std::unique_ptr<api::ApiStateParts> parts_;
  InboundRateLimiter rate_windows_;
  RateClockFn rate_clock_ = &InboundRateLimiter::Clock::now;
  std::unordered_map<AgentId, p2p::PeerId, AgentIdHash> notary_candidates_;
  std::vector<p2p::Multiaddr> bootstrap_peers_;
  std::deque<protocol::Envelope> pending_broadcasts_;
  std::unordered_map<p2p::PeerId, std::chrono::steady_clock::time_point> latency_reports_;
  uint64_t nonce_counter_;
  uint64_t current_slot_ = 0;
  uint64_t current_epoch_;
  ApiServeFn api_serve_;
  SlotPollFn slot_poll_;
  std::shared_ptr<api::ExemptAgents> exempt_set_;
  std::mt19937_64 rng_;
  bool stop_requested_ = false;
  std::function<void()> wake_;
};

}  // namespace node
