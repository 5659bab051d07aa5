// PellumNode: the node object and its single event loop.
//
// The loop owns the swarm and every table of the node. It takes one event per
// pass from its sources (swarm events, the API's outbound, hosted-envelope
// and topic queues, the slot poll's answer and six timers), declared in one
// table (LoopSources) and looked at from a randomly drawn source each pass,
// so that no busy source starves the others; it handles each event to
// completion. Other tasks reach the node only through the API state's queues.
//
// The node owns the tables (peers, envelope log, batch, reputation, notary
// candidates, the chain slot) and composes the parts that work on them; each
// part is handed references to what it reads and writes, never the node:
//   node.cpp              construction (configuration, exempt agents, API state, the parts)
//   event_loop.cpp        run(): the start-up steps, the source table and the pass over it
//   loop_sources.*        the table of sources: queues polled each pass, timers with periods
//   outbound.*            OutboundRouter: building, routing and recording what the node sends,
//                         the queued broadcasts
//   inbound.hpp           InboundHandlers, in one file a concern:
//     gossip.cpp          inbound gossip: the verdict, local delivery, per-topic work
//     bilateral.cpp       inbound request-response envelopes, per-type work
//     behaviour_events.cpp swarm and behaviour events (identify, ping, mDNS, request-response)
//     feedback.cpp        FEEDBACK received by gossip: reputation, batch, portfolio
//   beacon.cpp            our BEACON (OutboundRouter) and what a received one teaches (InboundHandlers)
//   notary.*              notary bids taken from gossip, the assignment on ACCEPT
//   aggregator_link.*     AggregatorLink: the URL check, record pushes, hosting heartbeat,
//                         the start-up exchange and agent searches
//   aggregator_records.*  the records sent to the reputation aggregator
//   aggregator_client.*   the requests of the record push and of the hosting heartbeat
//   push_notary.*         the start-up exchange's requests: push token, wake notice, held messages
//   agent_search.*        a DISCOVER answered from the aggregator's agent search
//   app_webhook.*         AppWebhook: inbound envelopes posted to the agent application
//   epoch_clock.*         EpochClock: the epoch boundary (batch, entropy, decay), the envelope log writes
// and below them, knowing nothing of the node: the gate (gate.*, rate_limiter.*), the tables
// (peer_state.*, envelope_logger.*, batch.*, reputation.*); run.* and node_services.* start it all.
//
//   PellumNode node(ex, std::move(config), identity, bootstrap, std::move(services));
//   auto st = co_await node.run(*swarm);   // returns on SIGTERM/SIGINT or a fatal API address
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "api/state.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "core/aggregator_link.hpp"
#include "core/app_webhook.hpp"
#include "core/batch.hpp"
#include "core/envelope_logger.hpp"
#include "core/epoch_clock.hpp"
#include "core/inbound.hpp"
#include "core/node_services.hpp"
#include "core/notary.hpp"
#include "core/outbound.hpp"
#include "core/peer_state.hpp"
#include "core/reputation.hpp"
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
  // Builds the API state on `ex` and every table empty but the nonce marks
  // of what the day's envelope log says the node took; touches no disk but
  // reading "exempt_agents.json", the portfolio history and that log (whose
  // torn end it cuts off), and sends nothing. The configuration
  // is read-only from here on, shared with the API state; an empty
  // agent_name becomes the first 8 hex digits of the agent id, an empty
  // log_dir the working directory.
  PellumNode(boost::asio::any_io_executor ex, config::Config config, identity::AgentIdentity identity,
             std::vector<p2p::Multiaddr> bootstrap_peers, NodeServices services = {});
  ~PellumNode();
  // The parts hold references into the node.
  PellumNode(const PellumNode&) = delete;
  PellumNode& operator=(const PellumNode&) = delete;

  void set_api_server(ApiServeFn fn) { api_serve_ = std::move(fn); }
  void set_slot_poll(SlotPollFn fn) { slot_poll_ = std::move(fn); }

  // The event loop. Must run on the swarm's executor. Its start-up steps
  // first: the aggregator URL check, the API server, the hosting heartbeat,
  // the geo record, the start-up exchange. Returns an error for a
  // non-loopback API address without a secret; returns success after a
  // SIGTERM or SIGINT, once the epoch's envelope log is written and the API
  // state's pending writes are done (ApiState::finish_writes: for at most
  // a few seconds). A second signal meanwhile ends the process at once.
  boost::asio::awaitable<base::Status> run(network::PellumSwarm& swarm);
  // Ends run() as a signal would (from the loop's executor).
  void request_stop();

  // ---- the parts, which the loop drives (and tests, directly)
  OutboundRouter& outbound() { return outbound_; }
  const OutboundRouter& outbound() const { return outbound_; }
  InboundHandlers& inbound() { return inbound_; }
  AggregatorLink& aggregator() { return aggregator_; }
  const AggregatorLink& aggregator() const { return aggregator_; }
  EpochClock& epoch_clock() { return epochs_; }
  const EpochClock& epoch_clock() const { return epochs_; }

  // ---- state, for the loop and for tests
  const api::ApiState& api() const { return parts_->state; }
  const AgentId& agent_id() const { return identity_.agent_id; }
  const config::Config& config() const { return *config_; }
  const std::string& agent_name() const { return config_->agent_name; }
  uint64_t current_slot() const { return current_slot_; }
  void set_current_slot(uint64_t slot);
  PeerStateMap& peer_states() { return peer_states_; }
  EnvelopeLogger& envelope_logger() { return envelope_logger_; }
  const BatchAccumulator& batch() const { return batch_; }
  const ReputationTracker& reputation() const { return reputation_; }
  const NotaryCandidates& notary_candidates() const { return notary_candidates_; }
  // Takes the three node-bound queue receivers (the loop does this itself).
  api::ApiStateParts& api_parts() { return *parts_; }

 private:
  struct Loop;
  // The loop's own sources, beside the parts' handlers.
  void start_slot_poll(Loop& loop, const boost::asio::any_io_executor& ex);
  bool take_slot_answer(Loop& loop);
  void check_inactivity();
  void redial_bootstrap(network::PellumSwarm& swarm);

  boost::asio::any_io_executor ex_;
  // Never null; the API state holds the same object.
  std::shared_ptr<const config::Config> config_;
  // The configured USDC mint decoded, a value that does not decode counting
  // as none: the hourly inactivity check runs only with one.
  bool usdc_mint_set_ = false;
  identity::AgentIdentity identity_;
  // Shared with the API state and every outbound task.
  std::shared_ptr<const http::Client> http_client_;
  std::unique_ptr<api::ApiStateParts> parts_;
  std::vector<p2p::Multiaddr> bootstrap_peers_;

  // The tables, touched only from the loop.
  PeerStateMap peer_states_;
  EnvelopeLogger envelope_logger_;
  BatchAccumulator batch_;
  ReputationTracker reputation_;
  NotaryCandidates notary_candidates_;
  uint64_t current_slot_ = 0;

  // The parts, in the order they depend on each other.
  AggregatorLink aggregator_;
  AppWebhook webhook_;
  EpochClock epochs_;
  OutboundRouter outbound_;
  InboundHandlers inbound_;

  ApiServeFn api_serve_;
  SlotPollFn slot_poll_;
  std::mt19937_64 rng_;
  bool stop_requested_ = false;
  std::function<void()> wake_;
};

}  // namespace node
