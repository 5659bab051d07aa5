/*
 * Builds the shared state behind the API and moves data between request handlers and the rest of
 * the node. Creation fills one reference-counted inner object, starts an hourly sweep of expired
 * sessions, and returns the receiving ends of three bounded queues, whose senders stay in the
 * state. Outbound requests travel through those queues to a loop that drains them, while inbound
 * messages and events are encoded once and fanned out to subscribers. Snapshot tables sit behind
 * their own mutexes and are read by copy. Portfolio changes go to an in-memory store first and
 * reach the disk through a writer on the blocking pool.
 */
#include "api/state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "api/admin_exempt_file.hpp"
#include "api/log.hpp"
#include "services/skill_download.hpp"

namespace api {

// A system clock set before the epoch gives a negative count; it becomes 0 here, because the cast
// to unsigned would otherwise turn it into a huge time.
std::uint64_t now_secs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// A fixed window, restarted by the first call at least 60 s after its start rather than on a
// minute boundary. With a start of 1000 and a limit of 3, calls at 1000, 1010 and 1020 pass, one
// at 1059 is refused, and one at 1060 starts a new window with a count of 1. Refused calls are not
// counted.
bool RateWindow::admit(std::uint32_t limit, std::uint64_t now) {
  // If the clock steps back behind the start, the elapsed time is 0 and not a wrapped huge number,
  // so the window goes on instead of resetting.
  std::uint64_t elapsed = now > window_start ? now - window_start : 0;
  if (elapsed < 60) {
    if (count >= limit) return false;
  } else {
    window_start = now;
    count = 0;
  }
  ++count;
  return true;
}

// Does not lock by itself: the caller must hold the table's mutex exclusively, as both the hourly
// sweep and evict_hosted_sessions do.
std::size_t HostedSessionTable::remove_expired(std::uint64_t now) {
  return std::erase_if(sessions, [now](const auto& kv) { return kv.second.expired(now); });
}

// A case-sensitive substring test over the whole URL, so a marker in the path counts as much as
// one in the host. A URL with none of the markers is taken as mainnet, including a private node
// under another host name.
bool rpc_url_is_mainnet(std::string_view url) {
  for (std::string_view marker : {"devnet", "testnet", "localhost", "127.0.0.1"}) {
    if (url.find(marker) != std::string_view::npos) return false;
  }
  return true;
}

namespace {

// The send window's limit: 120 sends as the node per 60 s. A benchmark build
// may raise it through PELLUM_BENCH_SEND_WINDOW, so that a load generator
// measures the route rather than the 429 answer; other builds have no such
// path at all.
std::uint32_t send_window_limit() {
  constexpr std::uint32_t kSendWindowLimit = 120;
#ifdef PELLUM_BENCH_HOOKS
  if (const char* text = std::getenv("PELLUM_BENCH_SEND_WINDOW")) {
    std::string_view v(text);
    std::uint32_t limit = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), limit);
    // The whole text must be a number that fits 32 bits: "500" is taken, while "500x", "-5" and an
    // empty value fall through to the warning and the default.
    if (ec == std::errc{} && end == v.data() + v.size() && !v.empty()) return limit;
    kLog.warn("PELLUM_BENCH_SEND_WINDOW is not a number: '{}'; the send window stays at {}", v, kSendWindowLimit);
  }
#endif
  return kSendWindowLimit;
}

}  // namespace

ApiInner::ApiInner(std::uint64_t now)
    : send_window(send_window_limit(), now),
      hosted_register_window(60, now),
      registry_prepare_window(10, now),
      registry_submit_window(20, now),
      identity_sign_window(60, now),
      agent_reload_window(3, now) {}

// The queues are assigned by create after construction, hence the null checks.
ApiInner::~ApiInner() {
  // Stream tasks waiting on a queue learn that it is gone.
  if (event_tx) event_tx->close();
  if (inbox_tx) inbox_tx->close();
  if (topics_tx) topics_tx->close();
}

namespace {

constexpr auto kCollectorPeriod = std::chrono::seconds(3600);

// Removes expired hosted sessions once an hour, first at once. It holds only
// a weak handle, so it ends with the state instead of keeping it alive.
asio::awaitable<void> hosted_session_gc(std::weak_ptr<ApiInner> weak) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto inner = weak.lock();
    if (!inner) co_return;
    std::size_t n;
    {
      // The lock covers the sweep only and is released before the logging and the long wait.
      std::unique_lock lock(inner->hosted_sessions->mutex);
      n = inner->hosted_sessions->remove_expired(now_secs());
    }
    if (n > 0) kLog.info("hosted session GC: evicted {} expired sessions", n);
    // Without this reset the coroutine would own the state through the whole hour's wait, and the
    // weak handle would be pointless.
    inner.reset();
    timer.expires_after(kCollectorPeriod);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace

ApiStateParts ApiState::create(asio::any_io_executor ex, ApiStateOptions o) {
  auto inner = std::make_shared<ApiInner>(now_secs());
  inner->agent_id = o.agent_id;
  if (!o.config) o.config = std::make_shared<const config::Config>();
  // The config is shared and const, so it is changed in a copy that then replaces it; the caller's
  // object stays as it was.
  if (o.config->has_unset_values()) {
    auto copy = *o.config;
    copy.drop_unset_values();
    o.config = std::make_shared<const config::Config>(std::move(copy));
  }
  inner->config = std::move(o.config);
  inner->signing_key = std::move(o.signing_key);
  inner->rpc_is_mainnet = rpc_url_is_mainnet(inner->config->rpc_url);
  inner->trade_rpc_is_mainnet = rpc_url_is_mainnet(inner->config->trade_rpc_url);
  inner->http_client = std::move(o.http_client);
  if (inner->http_client) inner->skill_downloader = std::make_shared<const services::SkillDownloader>(inner->http_client);
  inner->mpp_gate = std::move(o.mpp_gate);
  inner->file_delivery = std::move(o.file_delivery);
  inner->task_log = std::move(o.task_log);
  inner->exempt_agents = o.exempt_agents ? std::move(o.exempt_agents) : std::make_shared<ExemptAgents>();
  inner->exempt_agents_path = inner->config->log_dir / kExemptAgentsFile;
  inner->executor = ex;
  inner->blocking = std::make_shared<BlockingPool>(o.blocking_threads);
  // Not the pool itself: a write still queued must not keep it alive, or
  // its last owner could be one of its own threads.
  auto on_pool = [pool = std::weak_ptr<BlockingPool>(inner->blocking)](std::function<void()> fn) {
    if (auto p = pool.lock()) p->post_in_order(std::move(fn));
  };
  // The write callback captures the store and not `inner`: `inner` owns the writer, so a strong
  // handle back to it would form a cycle and the state would never be freed.
  inner->portfolio_writer = services::CoalescedWriter::create(
      ex, std::move(on_pool), [store = inner->portfolio] { store->write_latest(); },
      services::PortfolioStore::kWriteSpacing);

  inner->event_tx = std::make_shared<BroadcastQueue<PublishedEvent>>(ApiInner::kEventCapacity);
  inner->inbox_tx = std::make_shared<BroadcastQueue<PublishedInbound>>(ApiInner::kInboxCapacity);
  inner->topics_tx = std::make_shared<BroadcastQueue<PublishedInbound>>(ApiInner::kTopicsCapacity);

  // The capacity bounds what can pile up, so whoever receives the returned ends has to keep
  // draining them or senders will be left waiting.
  auto [out_tx, out_rx] = make_bounded_queue<OutboundRequest>(ex, ApiInner::kNodeQueueCapacity);
  auto [hosted_tx, hosted_rx] = make_bounded_queue<protocol::Envelope>(ex, ApiInner::kNodeQueueCapacity);
  auto [topic_tx, topic_rx] = make_bounded_queue<std::string>(ex, ApiInner::kNodeQueueCapacity);
  inner->outbound_tx = std::move(out_tx);
  inner->hosted_outbound_tx = std::move(hosted_tx);
  inner->sub_topic_tx = std::move(topic_tx);

  // The shared pointer becomes a weak one as the argument is passed, so the coroutine frame never
  // owns the state.
  asio::co_spawn(ex, hosted_session_gc(inner), asio::detached);

  if (!inner->config->api_secret) {
    kLog.warn(
        "No api_secret configured — mutating endpoints (/envelopes/send, /wallet, /trade, /escrow) are "
        "unauthenticated. Set --api-secret / PELLUM_API_SECRET for production use.");
  }
  return ApiStateParts{ApiState(std::move(inner)), std::move(out_rx), std::move(hosted_rx), std::move(topic_rx)};
}

namespace {
// Free coroutines holding their own reference: the handle they were called
// on may be gone before they finish.
template <class T>
asio::awaitable<base::Status> send_to_loop([[maybe_unused]] std::shared_ptr<ApiInner> keep, QueueSender<T> tx, T item) {
  const bool queued = co_await tx.send(std::move(item));
  if (!queued) co_return base::fail(base::Error("node loop unavailable").with_kind(OutboundErrc::loop_gone));
  co_return base::Status{};
}
}  // namespace

// Not a coroutine itself: the state handle, the sender and the request are copied or moved into
// send_to_loop's frame during this call, so `this` need not outlive it. Nothing is queued until
// the result is awaited.
asio::awaitable<base::Status> ApiState::send_outbound(OutboundRequest request) const {
  return send_to_loop(inner_, inner_->outbound_tx, std::move(request));
}

asio::awaitable<base::Status> ApiState::send_hosted_outbound(protocol::Envelope envelope) const {
  return send_to_loop(inner_, inner_->hosted_outbound_tx, std::move(envelope));
}

bool ApiState::try_send_sub_topic(std::string topic) const { return inner_->sub_topic_tx.try_send(std::move(topic)); }

void ApiState::set_current_slot(std::uint64_t slot) const {
  // Relaxed order is enough because the slot is a lone number; readers must not infer from it that
  // other state has been updated.
  inner_->current_slot.store(slot, std::memory_order_relaxed);
}
std::uint64_t ApiState::current_slot() const { return inner_->current_slot.load(std::memory_order_relaxed); }

void ApiState::upsert_peer(const AgentId& agent_id, PeerSnapshot snapshot) const {
  std::unique_lock lock(inner_->peers_mutex);
  inner_->peers.insert_or_assign(agent_id, std::move(snapshot));
}

void ApiState::upsert_reputation(const AgentId& agent_id, ReputationSnapshot snapshot) const {
  std::unique_lock lock(inner_->reputation_mutex);
  auto& table = inner_->reputation;
  // Only a new agent arriving at a full table pushes an entry out, and it is the first in the
  // table's iteration order, not the one updated longest ago. Refreshing a known agent evicts
  // nothing.
  if (table.size() >= ApiInner::kMaxReputations && !table.contains(agent_id)) table.erase(table.begin());
  table.insert_or_assign(agent_id, std::move(snapshot));
}

void ApiState::push_batch(BatchSnapshot snapshot) const {
  // Old batches leave from the front before the new one is added, so the size never passes
  // kMaxBatches and the order stays oldest first.
  std::unique_lock lock(inner_->batches_mutex);
  while (inner_->batches.size() >= ApiInner::kMaxBatches) inner_->batches.pop_front();
  inner_->batches.push_back(std::move(snapshot));
}

std::vector<PeerSnapshot> ApiState::peers() const {
  std::shared_lock lock(inner_->peers_mutex);
  std::vector<PeerSnapshot> out;
  out.reserve(inner_->peers.size());
  for (const auto& [id, p] : inner_->peers) out.push_back(p);
  return out;
}

std::optional<ReputationSnapshot> ApiState::reputation(const AgentId& agent_id) const {
  std::shared_lock lock(inner_->reputation_mutex);
  auto it = inner_->reputation.find(agent_id);
  if (it == inner_->reputation.end()) return std::nullopt;
  // The snapshot is copied into the result before the lock is released, so the caller holds no
  // reference into the table.
  return it->second;
}

std::vector<BatchSnapshot> ApiState::batches() const {
  std::shared_lock lock(inner_->batches_mutex);
  return {inner_->batches.begin(), inner_->batches.end()};
}

// Every message goes to the inbox queue, and broadcasts also to the topics queue. So a broadcast
// is still encoded when only topics has subscribers, while any other type is then skipped.
void ApiState::push_inbound(const protocol::Envelope& envelope, std::uint64_t slot) const {
  // Nobody listening: skip the decoding and encoding work altogether.
  if (inner_->inbox_tx->subscriber_count() == 0 &&
      (envelope.msg_type != protocol::MsgType::BROADCAST || inner_->topics_tx->subscriber_count() == 0))
    return;
  push_inbound_record(make_inbound_envelope(envelope, slot), envelope.payload);
}

void ApiState::push_inbound_record(InboundEnvelope record, base::Bytes payload) const {
  // The type and the JSON must both be taken before `record` is moved into the shared item below.
  // Both queues then receive the same immutable object, so its encoding and payload exist once.
  bool broadcast = record.msg_type == protocol::display_name(protocol::MsgType::BROADCAST);
  std::string json = to_json(record);
  auto item = std::make_shared<const Published<InboundEnvelope>>(
      Published<InboundEnvelope>{std::move(record), std::move(json), std::move(payload)});
  inner_->inbox_tx->send(item);
  if (broadcast) inner_->topics_tx->send(std::move(item));
}

void ApiState::send_event(ApiEvent event) const {
  if (inner_->event_tx->subscriber_count() == 0) return;
  // Encoded in its own statement because the initializer below moves `event` first; encoding there
  // would read a moved-from value.
  std::string json = to_json(event);
  inner_->event_tx->send(
      std::make_shared<const Published<ApiEvent>>(Published<ApiEvent>{std::move(event), std::move(json), {}}));
}

base::Status ApiState::load_portfolio_history(const std::filesystem::path& path) const {
  return inner_->portfolio->load(path);
}

void ApiState::record_portfolio_event(services::PortfolioEvent event) const {
  // Recorded before the writer is told, so that a write started by the notice already finds this
  // event in the store.
  inner_->portfolio->record(std::move(event));
  inner_->portfolio_writer->changed();
}

bool ApiState::finish_writes(std::chrono::milliseconds limit) const {
  // In the lane of the writer's own writes, after any of them already
  // handed over; one still waiting out its spacing then finds nothing new.
  inner_->blocking->post_in_order([store = inner_->portfolio] { store->write_latest(); });
  // Must follow the post above, so that the final write is among the work being waited for. The
  // result is the pool's answer for `limit`.
  return inner_->blocking->drain(limit);
}

std::size_t ApiState::evict_hosted_sessions(std::uint64_t now) const {
  std::size_t n;
  {
    std::unique_lock lock(inner_->hosted_sessions->mutex);
    n = inner_->hosted_sessions->remove_expired(now);
  }
  if (n > 0) kLog.info("hosted session GC: evicted {} expired sessions", n);
  return n;
}

std::string_view name_of(OutboundErrc kind) {
  switch (kind) {
    case OutboundErrc::no_peer:
      return "no_peer";
    case OutboundErrc::queue_full:
      return "queue_full";
    case OutboundErrc::loop_gone:
      return "loop_gone";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer. With no
  // default case, compilers can warn when a new enumerator is left out.
  return "unknown";
}

std::error_code make_error_code(OutboundErrc kind) {
  // An error_code keeps a pointer to its category and compares categories by address, so there has
  // to be one instance that outlives every code made here.
  static const base::KindCategory<OutboundErrc> category("outbound", name_of);
  return {static_cast<int>(kind), category};
}

}  // namespace api
