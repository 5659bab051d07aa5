// ApiState: the shared state of the local API and its bridge to the node loop.
//
// One reference-counted `ApiInner` behind a cheap handle: the HTTP server
// hands every request a copy, the node keeps one. Work goes to the node loop
// over three bounded queues (send requests with a one-shot reply, envelopes
// already signed for hosted agents, topic names to subscribe to); records come
// back over three broadcast queues (events, inbox, topics) that never make the
// node wait. The tables the node fills and the API reads sit behind their own
// locks, each held for one statement.
//
//   auto parts = api::ApiState::create(io.get_executor(), std::move(options));  // options.config shared with the node
//   node.run(parts.state, std::move(parts.outbound_rx), ...);
//   parts.state.send_event(api::PeerRegisteredEvent{hex, peer_id});
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/blocking_pool.hpp"
#include "api/queue.hpp"
#include "api/records.hpp"
#include "base/error.hpp"
#include "base/hex.hpp"
#include "config/config.hpp"
#include "protocol/ed25519.hpp"
#include "protocol/envelope.hpp"
#include "protocol/message.hpp"
#include "services/agent_process.hpp"
#include "services/mpp.hpp"
#include "services/mpp_ledger.hpp"
#include "services/coalesced_writer.hpp"
#include "services/portfolio.hpp"

namespace http {
class Client;
}
namespace services {
class FileDelivery;
class SkillDownloader;
class TaskLog;
}  // namespace services

namespace api {

using AgentId = std::array<std::uint8_t, 32>;

// The current Unix time in whole seconds; 0 when the clock reads before 1970.
std::uint64_t now_secs();

// One fixed 60-second window: it restarts only when a request arrives 60 s
// or more after its start, and refused requests do not count.
struct RateWindow {
  std::uint64_t window_start = 0;
  std::uint32_t count = 0;

  // Applies the window rule at `now`: true (and counted) when admitted.
  bool admit(std::uint32_t limit, std::uint64_t now);
};

// A rate window shared by concurrent handlers; the lock is held only for the
// rule's few steps.
class SharedRateWindow {
 public:
  SharedRateWindow(std::uint32_t limit, std::uint64_t start) : limit_(limit), window_{start, 0} {}
  bool admit(std::uint64_t now) {
    std::lock_guard lock(mutex_);
    return window_.admit(limit_, now);
  }
  std::uint32_t limit() const { return limit_; }
  RateWindow snapshot() const {
    std::lock_guard lock(mutex_);
    return window_;
  }

 private:
  mutable std::mutex mutex_;
  const std::uint32_t limit_;
  RateWindow window_;
};

// The node loop's refusals of its own; the others carry the kind of the
// layer that refused (a gossipsub publish refusal, an envelope encoding).
enum class OutboundErrc {
  no_peer = 1,  // a bilateral recipient the node knows no peer of
  queue_full,   // no mesh peer and the queue of broadcasts waiting for one is full
  loop_gone,    // the node loop has stopped taking requests
};
std::string_view name_of(OutboundErrc kind);
std::error_code make_error_code(OutboundErrc kind);

// The node loop's answer to a send request: the confirmation or its refusal.
using OutboundReply = std::expected<SentConfirmation, base::Error>;

// A request to the node loop to build, sign and send one envelope as the node.
struct OutboundRequest {
  protocol::MsgType msg_type = protocol::MsgType::ADVERTISE;
  AgentId recipient{};  // zeros for the types that go out by gossip
  std::array<std::uint8_t, 16> conversation_id{};
  base::Bytes payload;
  OneShotSender<OutboundReply> reply;
};

// An agent hosted on this node: its key lives here, in memory only.
struct HostedSession {
  AgentId agent_id{};
  protocol::ed25519::SigningKey signing_key;  // wipes its secret when destroyed
  std::uint64_t created_at = 0;
  std::uint64_t nonce = 0;  // the last nonce used; the first envelope carries 1
  RateWindow rate_window;

  static constexpr std::uint64_t kLifetimeSecs = 604800;
  static constexpr std::uint32_t kRateLimit = 60;
  // Age floored at 0, so a clock set back never expires a session.
  bool expired(std::uint64_t now) const { return now > created_at && now - created_at >= kLifetimeSecs; }
};

struct HostedSessionTable {
  std::shared_mutex mutex;
  std::unordered_map<std::string, HostedSession> sessions;  // token (64 hex) -> session

  static constexpr std::size_t kCapacity = 10000;
  // Removes every expired session; returns how many went. Caller holds the write lock.
  std::size_t remove_expired(std::uint64_t now);
};

// The exempt-agent set, one object shared with the node.
struct ExemptAgents {
  std::shared_mutex mutex;
  std::set<AgentId> ids;
  std::mutex save_mutex;  // one write of the file at a time; never taken under `mutex`
};

// A stream record as published: the record, its JSON text written once for
// every subscriber, and (for inbox records) the raw payload for filters.
template <class R>
struct Published {
  R record;
  std::string json;
  base::Bytes payload;
};
using PublishedInbound = std::shared_ptr<const Published<InboundEnvelope>>;
using PublishedEvent = std::shared_ptr<const Published<ApiEvent>>;

// What the node constructor hands to `ApiState::create`: the configuration
// it runs with, shared, and what it built from it.
struct ApiStateOptions {
  // The API reads its agent_name, api_secret, api_read_keys, rpc_url,
  // trade_rpc_url, registry_8004_collection, skill_workspace and log_dir
  // ("exempt_agents.json" is kept there). None: every field at its type's
  // default (no secret, empty URLs, the working directory).
  std::shared_ptr<const config::Config> config;
  AgentId agent_id{};
  std::shared_ptr<const http::Client> http_client;
  std::shared_ptr<const protocol::ed25519::SigningKey> signing_key;
  std::shared_ptr<ExemptAgents> exempt_agents;
  std::shared_ptr<const services::mpp::MppGateConfig> mpp_gate;  // none: no pay-gate
  std::shared_ptr<const services::FileDelivery> file_delivery;
  std::shared_ptr<services::TaskLog> task_log;
  // Threads of the blocking pool's files lane (the task log's database
  // lane has one of its own).
  std::size_t blocking_threads = BlockingPool::kDefaultThreads;
};

// True unless the URL names a test cluster or this machine (case-sensitive).
bool rpc_url_is_mainnet(std::string_view url);

struct ApiInner {
  // Fixed at construction.
  AgentId agent_id{};
  // The node's configuration, never null and without unset values (no empty
  // secret or read key): `config->agent_name` is the node's display name.
  std::shared_ptr<const config::Config> config;
  std::shared_ptr<const protocol::ed25519::SigningKey> signing_key;
  bool rpc_is_mainnet = true;
  bool trade_rpc_is_mainnet = true;
  // The node's one outbound HTTP(S) client; each call sets its own limits.
  std::shared_ptr<const http::Client> http_client;
  // Skill downloads through `http_client`, under the private-address rule.
  std::shared_ptr<const services::SkillDownloader> skill_downloader;
  std::shared_ptr<const services::mpp::MppGateConfig> mpp_gate;
  std::shared_ptr<const services::FileDelivery> file_delivery;
  std::shared_ptr<services::TaskLog> task_log;
  std::shared_ptr<ExemptAgents> exempt_agents;
  std::filesystem::path exempt_agents_path;  // "exempt_agents.json" in the log directory
  asio::any_io_executor executor;
  // Where handlers run their file and SQLite work, off the network threads.
  std::shared_ptr<BlockingPool> blocking;

  // Node-bound queues.
  QueueSender<OutboundRequest> outbound_tx;
  QueueSender<protocol::Envelope> hosted_outbound_tx;
  QueueSender<std::string> sub_topic_tx;

  // Broadcast queues to the streams.
  std::shared_ptr<BroadcastQueue<PublishedEvent>> event_tx;
  std::shared_ptr<BroadcastQueue<PublishedInbound>> inbox_tx;
  std::shared_ptr<BroadcastQueue<PublishedInbound>> topics_tx;

  // Tables the node fills.
  mutable std::shared_mutex peers_mutex;
  std::map<AgentId, PeerSnapshot> peers;
  mutable std::shared_mutex reputation_mutex;
  std::map<AgentId, ReputationSnapshot> reputation;  // at most kMaxReputations
  mutable std::shared_mutex batches_mutex;
  std::deque<BatchSnapshot> batches;  // oldest first, at most kMaxBatches
  std::atomic<std::uint64_t> current_slot{0};

  std::shared_ptr<HostedSessionTable> hosted_sessions = std::make_shared<HostedSessionTable>();

  // State of the agent services, filled by their own code.
  // Shared with the blocking pool, which writes its file; the writer
  // coalesces those writes.
  std::shared_ptr<services::PortfolioStore> portfolio = std::make_shared<services::PortfolioStore>();
  std::shared_ptr<services::CoalescedWriter> portfolio_writer;
  // The key that seals the pay-gate's challenges, its accepted payments
  // (routes/mpp_gate.cpp, routes/mpp_routes.cpp), and its clock in Unix
  // seconds, which tests move by hand.
  services::mpp::ChallengeKey mpp_key;
  services::mpp::PaymentLedger mpp_paid;
  std::function<std::uint64_t()> mpp_clock = now_secs;
  services::AgentProcess agent_pid;  // the agent runtime's process, once registered

  // Rate windows of the endpoint classes, all starting at construction.
  SharedRateWindow send_window;
  SharedRateWindow hosted_register_window;
  SharedRateWindow registry_prepare_window;
  SharedRateWindow registry_submit_window;
  SharedRateWindow identity_sign_window;
  SharedRateWindow agent_reload_window;

  static constexpr std::size_t kMaxBatches = 200;
  // Feedback may name any 32 bytes as its target: a new agent beyond this
  // takes the place of the first in id order.
  static constexpr std::size_t kMaxReputations = 10000;
  static constexpr std::size_t kEventCapacity = 512;
  static constexpr std::size_t kInboxCapacity = 256;
  static constexpr std::size_t kTopicsCapacity = 256;
  static constexpr std::size_t kNodeQueueCapacity = 64;

  explicit ApiInner(std::uint64_t now);
  ~ApiInner();
};

struct ApiStateParts;

class ApiState {
 public:
  // Builds the state, its queues and its hourly hosted-session collector
  // (spawned on `ex`). Returns the state with the receiving ends of the
  // outbound, hosted-envelope and topic-name queues, which go to the node loop.
  static ApiStateParts create(asio::any_io_executor ex, ApiStateOptions options);

  ApiInner& inner() const { return *inner_; }
  ApiInner* operator->() const { return inner_.get(); }

  // Puts a request on the outbound queue, waiting for room. Fails with
  // "node loop unavailable" (and drops the request) once the loop is gone.
  // The caller awaits `request.reply` itself.
  asio::awaitable<base::Status> send_outbound(OutboundRequest request) const;
  // The same for envelopes signed for hosted agents.
  asio::awaitable<base::Status> send_hosted_outbound(protocol::Envelope envelope) const;
  // Never waits: false when the queue is full or the loop is gone.
  bool try_send_sub_topic(std::string topic) const;

  void set_current_slot(std::uint64_t slot) const;
  std::uint64_t current_slot() const;

  // Table writes: a write lock for one insert or replacement.
  void upsert_peer(const AgentId& agent_id, PeerSnapshot snapshot) const;
  // Keeps at most kMaxReputations agents.
  void upsert_reputation(const AgentId& agent_id, ReputationSnapshot snapshot) const;
  // Keeps the newest 200 snapshots.
  void push_batch(BatchSnapshot snapshot) const;

  // Reads for the query handlers: copies taken under the read lock.
  std::vector<PeerSnapshot> peers() const;
  std::optional<ReputationSnapshot> reputation(const AgentId& agent_id) const;
  std::vector<BatchSnapshot> batches() const;

  // Hands an envelope that reached the node to every inbox subscriber (and,
  // for a BROADCAST, to the topics subscribers), with the node's slot. Never
  // waits and never fails; with no subscriber the record is dropped.
  void push_inbound(const protocol::Envelope& envelope, std::uint64_t slot) const;
  // The same for a record the node made itself (agent-search results).
  void push_inbound_record(InboundEnvelope record, base::Bytes payload = {}) const;
  // Hands an event to every "/ws/events" subscriber; dropped without one.
  void send_event(ApiEvent event) const;

  // Loads the portfolio history from `path` and writes every later event
  // there. The node calls it once at construction and ignores its error:
  // the history then starts empty and the file is kept aside.
  base::Status load_portfolio_history(const std::filesystem::path& path) const;
  // Records an event first in the history; never fails. The file is
  // rewritten on the blocking pool with the latest history, within
  // PortfolioStore::kWriteSpacing and one write of the change, and at the
  // latest as the node stops (`finish_writes`).
  void record_portfolio_event(services::PortfolioEvent event) const;

  // The last writes before the process ends, which it does without
  // destroying the state (main.cpp), so no destructor writes then: the
  // portfolio history when it changed since its last write (however long
  // the writer's spacing still had to run), then every file and database
  // call still handed to the blocking pool (an exempt-agent save, a
  // task-log statement). Blocks until they are done, for at most `limit`,
  // so a disk that hangs cannot hold the exit; false when the limit passed
  // first. The node calls it once its loop has stopped recording.
  bool finish_writes(std::chrono::milliseconds limit) const;

  // One pass of the hosted-session collector at `now`; returns how many
  // sessions it removed (and logs the count when it is not 0).
  std::size_t evict_hosted_sessions(std::uint64_t now) const;

  bool operator==(const ApiState&) const = default;

 private:
  explicit ApiState(std::shared_ptr<ApiInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<ApiInner> inner_;
};

struct ApiStateParts {
  ApiState state;
  QueueReceiver<OutboundRequest> outbound_rx;
  QueueReceiver<protocol::Envelope> hosted_rx;
  QueueReceiver<std::string> topic_rx;
};

// Builds the inbox record of an envelope: ids in lowercase hex, payload in
// base64, and the decoded FEEDBACK, NOTARIZE_BID or DELIVER view where the
// payload decodes.
InboundEnvelope make_inbound_envelope(const protocol::Envelope& envelope, std::uint64_t slot);

}  // namespace api

template <>
struct std::is_error_code_enum<api::OutboundErrc> : std::true_type {};
