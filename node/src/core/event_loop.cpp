#include "core/node.hpp"

#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/listen_addr.hpp"
#include "core/aggregator_records.hpp"
#include "core/loop_sources.hpp"
#include "core/node_log.hpp"
#include "p2p/event_queue.hpp"

namespace node {

namespace asio = boost::asio;

struct PellumNode::Loop {
  explicit Loop(const asio::any_io_executor& ex)
      : outbound(ex, 1), hosted(ex, 1), topics(ex, 1), bell(ex, 1), alarm(ex) {}
  p2p::EventQueue<api::OutboundRequest> outbound;
  p2p::EventQueue<protocol::Envelope> hosted;
  p2p::EventQueue<std::string> topics;
  // What an idle loop waits on: every source with something for it rings,
  // and the bell holds one ring, so a ring while the loop is busy is kept
  // for its next wait. Everything rings from the loop's own executor.
  asio::experimental::channel<void(boost::system::error_code)> bell;
  // Rings the bell when the next timer source is due. It is set again only
  // when that time moves (a timer source ran), not for every wait: each
  // setting of an earliest timer is a timerfd update, a system call, and
  // the loop goes idle several times a record.
  asio::steady_timer alarm;
  LoopSources::Clock::time_point alarm_at{};
  uint64_t alarm_set = 0;  // counts the settings; a wait set before the last one is stale
  bool alarm_pending = false;
  void ring() { bell.try_send(boost::system::error_code{}); }
  void arm_alarm(LoopSources::Clock::time_point due);
  std::optional<base::Result<uint64_t>> slot_result;
  bool slot_in_flight = false;
  bool stopped = false;
  std::weak_ptr<Loop> self;
};

void PellumNode::Loop::arm_alarm(LoopSources::Clock::time_point due) {
  if (alarm_pending && alarm_at == due) return;
  alarm_at = due;
  alarm_pending = true;
  alarm.expires_at(due);  // ends a wait set for another time, which then does nothing
  alarm.async_wait([w = self, set = ++alarm_set](const boost::system::error_code& ec) {
    auto l = w.lock();
    if (!l || ec || set != l->alarm_set) return;
    l->alarm_pending = false;
    l->ring();
  });
}

namespace {

// How long the stop waits for the state files: a disk that hangs must not
// hold the exit for ever.
constexpr std::chrono::milliseconds kStopWriteLimit = api::BlockingPool::kDefaultDrainLimit;

// Moves items from an API queue into the loop's own one-slot queue, so that
// the loop can poll every source without taking an item it cannot handle.
template <class T>
asio::awaitable<void> pump(std::shared_ptr<void> keep, api::QueueReceiver<T> rx, p2p::EventQueue<T>* into,
                           std::function<void()> wake, const bool* stopped) {
  (void)keep;  // holds the loop state alive while the pump waits
  for (;;) {
    auto item = co_await rx.receive();
    if (!item || *stopped) co_return;
    co_await into->push(std::move(*item));
    wake();
  }
}

}  // namespace

bool PellumNode::take_slot_answer(Loop& loop) {
  if (!loop.slot_result) return false;
  auto r = std::move(*loop.slot_result);
  loop.slot_result.reset();
  if (r) {
    set_current_slot(*r);
  } else {
    kLog.trace("Slot poll failed: {}", r.error().message());
  }
  return true;
}

void PellumNode::start_slot_poll(Loop& loop, const asio::any_io_executor& ex) {
  // One getSlot call at a time, off the loop: a slow endpoint must not hold
  // up message handling.
  if (!slot_poll_ || loop.slot_in_flight) return;
  loop.slot_in_flight = true;
  asio::co_spawn(
      ex,
      [l = loop.self.lock(), poll = slot_poll_]() -> asio::awaitable<void> {
        auto r = co_await poll();
        l->slot_in_flight = false;
        if (l->stopped) co_return;
        l->slot_result = std::move(r);
        l->ring();
      },
      asio::detached);
}

void PellumNode::check_inactivity() {
  if (config_->registry_8004_disabled) return;
  if (!usdc_mint_set_) {
    kLog.debug("Skipping inactivity check — no --usdc-mint configured.");
  } else if (auto ids = peer_states_.all_agent_ids(); !ids.empty()) {
    kLog.debug("Running inactivity check for {} known agents", ids.size());
    kLog.debug("Inactivity check skipped (settlement decoupled).");
  }
}

void PellumNode::redial_bootstrap(network::PellumSwarm& swarm) {
  if (swarm.num_connected_peers() != 0 || bootstrap_peers_.empty()) return;
  kLog.info("No peers connected — redialling {} bootstrap node(s)", bootstrap_peers_.size());
  for (const auto& addr : bootstrap_peers_) {
    if (auto r = swarm.dial(p2p::DialOpts::address(addr)); !r) {
      kLog.warn("Reconnect dial failed for {}: {}", addr.to_string(), r.error());
    }
  }
}

asio::awaitable<base::Status> PellumNode::run(network::PellumSwarm& swarm) {
  auto ex = co_await asio::this_coro::executor;

  co_await aggregator_.check_url();
  if (config_->api_addr) {
    auto where = api::check_api_addr(*config_->api_addr, config_->api_secret.has_value());
    if (where) {
      if (api_serve_) api_serve_(api(), *where, config_->api_cors_origins);
    } else if (where.error().fatal) {
      co_return base::fail(std::move(where.error().error));
    } else {
      kLog.warn("Invalid --api-addr '{}': {}", *config_->api_addr, where.error().error.message());
    }
  }
  if (config_->hosting) aggregator_.start_hosting_heartbeat();
  if (config_->geo_country) {
    aggregator_.push(
        aggregator_record::geo(identity_.agent_id, *config_->geo_country, config_->geo_city, current_slot_));
    kLog.info("Geo registered: country={}", *config_->geo_country);
  }
  co_await aggregator_.exchange_at_start(current_slot_);

  auto loop = std::make_shared<Loop>(ex);
  loop->self = loop;
  wake_ = [l = loop.get()] { l->ring(); };
  swarm.set_event_listener(wake_);
  asio::co_spawn(ex, pump(loop, std::move(parts_->outbound_rx), &loop->outbound, wake_, &loop->stopped), asio::detached);
  asio::co_spawn(ex, pump(loop, std::move(parts_->hosted_rx), &loop->hosted, wake_, &loop->stopped), asio::detached);
  asio::co_spawn(ex, pump(loop, std::move(parts_->topic_rx), &loop->topics, wake_, &loop->stopped), asio::detached);

  // SIGTERM and SIGINT write what the node holds and has not yet written
  // (the epoch's envelope log, the API state's files) before the process
  // ends, so a restart loses none of it.
  asio::signal_set signals(ex, SIGTERM, SIGINT);
  signals.async_wait([this](const boost::system::error_code& ec, int) {
    if (!ec) request_stop();
  });

  // Every source of the loop, each with its period and its handler.
  using namespace std::chrono_literals;
  const auto now = LoopSources::Clock::now();
  LoopSources sources;
  sources.add_queue("swarm", [&] {
    auto ev = swarm.try_next_event();
    if (!ev) return false;
    if (auto* b = std::get_if<network::PellumBehaviourEvent>(&*ev)) {
      inbound_.handle_behaviour_event(swarm, std::move(*b));
    } else {
      inbound_.handle_swarm_event(swarm, std::get<p2p::SwarmEvent>(*ev));
    }
    return true;
  });
  sources.add_queue("outbound", [&] {
    auto req = loop->outbound.try_pop();
    if (req) outbound_.handle_outbound(swarm, std::move(*req));
    return req.has_value();
  });
  sources.add_queue("hosted", [&] {
    auto env = loop->hosted.try_pop();
    if (env) outbound_.handle_hosted(swarm, std::move(*env));
    return env.has_value();
  });
  sources.add_queue("topic", [&] {
    auto name = loop->topics.try_pop();
    if (name) outbound_.subscribe_named_topic(swarm, *name);
    return name.has_value();
  });
  sources.add_timer("broadcast", 30s, now, [&] {
    outbound_.flush_pending_broadcasts(swarm);
    outbound_.send_beacon(swarm);
  });
  sources.add_timer("epoch", 30s, now, [&] { epochs_.check_boundary(); });
  sources.add_queue("slot answer", [&] { return take_slot_answer(*loop); });
  // The slot poll skips the ticks it missed instead of making them up.
  sources.add_timer("slot poll", 400ms, now, [&] { start_slot_poll(*loop, ex); }, /*skip_missed=*/true);
  sources.add_timer("inactivity", 3600s, now, [&] { check_inactivity(); });
  sources.add_timer("redial", 60s, now, [&] { redial_bootstrap(swarm); });
  // The envelope log reaches its file within a second of each record, so a
  // crash loses at most that second.
  sources.add_timer("envelope log", 1s, now, [&] { epochs_.write_log(); }, /*skip_missed=*/true);
  // glibc keeps what is freed in its arenas, and gives back only what lies
  // at the top of one: after a burst (a peer's large messages, a flood of
  // connections) the node's resident memory would stay where the burst took
  // it, however much was freed. Handing the free pages back every ten
  // seconds costs a walk over the arenas: well under a millisecond at the
  // sizes the node runs at.
  sources.add_timer("memory give-back", 10s, now, [] { malloc_trim(0); }, /*skip_missed=*/true);

  outbound_.send_beacon(swarm);

  std::uniform_int_distribution<size_t> start_dist(0, sources.size() - 1);
  int handled_in_a_row = 0;
  for (;;) {
    if (stop_requested_) {
      loop->stopped = true;
      loop->alarm.cancel();
      // A second signal ends the process at once, as with no handler: the
      // writes below are bounded, but one who signals twice will not wait.
      signals.cancel();
      boost::system::error_code ignored;
      signals.clear(ignored);
      wake_ = nullptr;
      swarm.set_event_listener(nullptr);
      if (auto st = epochs_.flush_log(); !st) {
        kLog.error("Envelope log write at shutdown failed: {}", st.error().message());
      }
      // Nothing records any more: what the API state holds reaches its
      // files now, since the process ends without destroying it (main.cpp).
      if (!api().finish_writes(kStopWriteLimit)) {
        kLog.error("State file writes at shutdown still running after {} ms; exiting without them",
                   kStopWriteLimit.count());
      }
      kLog.info("Shutting down");
      co_return base::Status{};
    }
    // The pass itself is plain code: no coroutine frame holds its events.
    bool handled = sources.poll_once(LoopSources::Clock::now(), start_dist(rng_));
    if (handled) {
      // Let the swarm's own tasks (connections, writes) run between bursts.
      if (++handled_in_a_row >= 64) {
        handled_in_a_row = 0;
        co_await asio::post(ex, asio::use_awaitable);
      }
      continue;
    }
    handled_in_a_row = 0;
    loop->arm_alarm(sources.next_due());
    co_await loop->bell.async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace node
