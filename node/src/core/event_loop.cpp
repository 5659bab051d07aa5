#include "core/node.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/listen_addr.hpp"
#include "core/aggregator_client.hpp"
#include "core/aggregator_records.hpp"
#include "core/node_log.hpp"
#include "p2p/event_queue.hpp"

namespace node {

namespace asio = boost::asio;

namespace {

enum Source : int {
  kSwarm = 0,
  kOutbound,
  kHosted,
  kTopic,
  kBroadcastTimer,
  kEpochTimer,
  kSlotTimer,
  kInactivityTimer,
  kRedialTimer,
  kLogTimer,
  kSources
};

}  // namespace

struct PellumNode::Tick {
  Clock::duration period;
  Clock::time_point next;
  bool skip_missed = false;

  bool due(Clock::time_point now) const { return now >= next; }
  void fire(Clock::time_point now) {
    next += period;
    // The slot poll skips the ticks it missed instead of making them up.
    if (skip_missed && next <= now) next = now + period;
  }
};

struct PellumNode::Loop {
  explicit Loop(const asio::any_io_executor& ex)
      : outbound(ex, 1), hosted(ex, 1), topics(ex, 1), wake(ex) {}
  p2p::EventQueue<api::OutboundRequest> outbound;
  p2p::EventQueue<protocol::Envelope> hosted;
  p2p::EventQueue<std::string> topics;
  asio::steady_timer wake;
  std::optional<base::Result<uint64_t>> slot_result;
  bool slot_in_flight = false;
  bool stopped = false;
  std::weak_ptr<Loop> self;
};

namespace {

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

bool PellumNode::poll_once(network::PellumSwarm& swarm, Loop& loop_state, std::array<Tick, 6>& ticks,
                           Clock::time_point now, int start, const asio::any_io_executor& ex) {
  Loop* loop = &loop_state;
    bool handled = false;
  for (int i = 0; i < kSources && !handled; ++i) {
    int src = (start + i) % kSources;
    switch (src) {
      case kSwarm:
        if (auto ev = swarm.try_next_event()) {
          handled = true;
          if (auto* b = std::get_if<network::PellumBehaviourEvent>(&*ev)) {
            handle_behaviour_event(swarm, std::move(*b));
          } else {
            handle_swarm_event(swarm, std::get<p2p::SwarmEvent>(*ev));
          }
        }
        break;
      case kOutbound:
        if (auto req = loop->outbound.try_pop()) {
          handled = true;
          handle_outbound(swarm, std::move(*req));
        }
        break;
      case kHosted:
        if (auto env = loop->hosted.try_pop()) {
          handled = true;
          handle_hosted(swarm, std::move(*env));
        }
        break;
      case kTopic:
        if (auto name = loop->topics.try_pop()) {
          handled = true;
          subscribe_named_topic(swarm, *name);
        }
        break;
      case kBroadcastTimer:
        if (ticks[0].due(now)) {
          handled = true;
          ticks[0].fire(now);
          flush_pending_broadcasts(swarm);
          send_beacon(swarm);
        }
        break;
      case kEpochTimer:
        if (ticks[1].due(now)) {
          handled = true;
          ticks[1].fire(now);
          check_epoch_boundary();
        }
        break;
      case kSlotTimer:
        if (loop->slot_result) {
          handled = true;
          auto r = std::move(*loop->slot_result);
          loop->slot_result.reset();
          if (r) {
            set_current_slot(*r);
          } else {
            kLog.trace("Slot poll failed: {}", r.error().message());
          }
        } else if (ticks[2].due(now)) {
          handled = true;
          ticks[2].fire(now);
          // One getSlot call at a time, off the loop: a slow endpoint must
          // not hold up message handling.
          if (slot_poll_ && !loop->slot_in_flight) {
            loop->slot_in_flight = true;
            asio::co_spawn(
                ex,
                [l = loop->self.lock(), poll = slot_poll_]() -> asio::awaitable<void> {
                  auto r = co_await poll();
                  l->slot_in_flight = false;
                  if (l->stopped) co_return;
                  l->slot_result = std::move(r);
                  l->wake.cancel();
                },
                asio::detached);
          }
        }
        break;
      case kInactivityTimer:
        if (ticks[3].due(now)) {
          handled = true;
          ticks[3].fire(now);
          if (!config_->registry_8004_disabled) {
            if (!usdc_mint_set_) {
              kLog.debug("Skipping inactivity check — no --usdc-mint configured.");
            } else if (auto ids = peer_states_.all_agent_ids(); !ids.empty()) {
              kLog.debug("Running inactivity check for {} known agents", ids.size());
              kLog.debug("Inactivity check skipped (settlement decoupled).");
            }
          }
        }
        break;
      case kRedialTimer:
        if (ticks[4].due(now)) {
          handled = true;
          ticks[4].fire(now);
          if (swarm.num_connected_peers() == 0 && !bootstrap_peers_.empty()) {
            kLog.info("No peers connected — redialling {} bootstrap node(s)", bootstrap_peers_.size());
            for (const auto& addr : bootstrap_peers_) {
              if (auto r = swarm.dial(p2p::DialOpts::address(addr)); !r) {
                kLog.warn("Reconnect dial failed for {}: {}", addr.to_string(), r.error());
              }
            }
          }
        }
        break;
      case kLogTimer:
        if (ticks[5].due(now)) {
          handled = true;
          ticks[5].fire(now);
          write_envelope_log();
        }
        break;
    }
  }
  return handled;
}

asio::awaitable<base::Status> PellumNode::run(network::PellumSwarm& swarm) {
  auto ex = co_await asio::this_coro::executor;

  co_await check_aggregator_url();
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
  if (config_->hosting) start_hosting_heartbeat();
  if (config_->geo_country) {
    push_to_aggregator(
        aggregator_record::geo(identity_.agent_id, *config_->geo_country, config_->geo_city, current_slot_));
    kLog.info("Geo registered: country={}", *config_->geo_country);
  }
  co_await exchange_with_aggregator_at_start();

  auto loop = std::make_shared<Loop>(ex);
  loop->self = loop;
  wake_ = [l = loop.get()] { l->wake.cancel(); };
  swarm.set_event_listener(wake_);
  asio::co_spawn(ex, pump(loop, std::move(parts_->outbound_rx), &loop->outbound, wake_, &loop->stopped), asio::detached);
  asio::co_spawn(ex, pump(loop, std::move(parts_->hosted_rx), &loop->hosted, wake_, &loop->stopped), asio::detached);
  asio::co_spawn(ex, pump(loop, std::move(parts_->topic_rx), &loop->topics, wake_, &loop->stopped), asio::detached);

  // SIGTERM and SIGINT write the epoch's envelope log before the process
  // ends, so a restart does not lose a day of log.
  asio::signal_set signals(ex, SIGTERM, SIGINT);
  signals.async_wait([this](const boost::system::error_code& ec, int) {
    if (!ec) request_stop();
  });

  auto now = Clock::now();
  std::array<Tick, 6> ticks{{
      {std::chrono::seconds(30), now, false},
      {std::chrono::seconds(30), now, false},
      {std::chrono::milliseconds(400), now, true},
      {std::chrono::seconds(3600), now, false},
      {std::chrono::seconds(60), now, false},
      // The envelope log reaches its file within a second of each record,
      // so a crash loses at most that second.
      {std::chrono::seconds(1), now, true},
  }};

  send_beacon(swarm);

  std::uniform_int_distribution<int> start_dist(0, kSources - 1);
  int handled_in_a_row = 0;
  for (;;) {
    if (stop_requested_) {
      loop->stopped = true;
      signals.cancel();
      wake_ = nullptr;
      swarm.set_event_listener(nullptr);
      if (auto st = envelope_logger_.flush(); !st) {
        kLog.error("Envelope log write at shutdown failed: {}", st.error().message());
      }
      kLog.info("Shutting down");
      co_return base::Status{};
    }
    now = Clock::now();
    // The pass itself is plain code: no coroutine frame holds its events.
    bool handled = poll_once(swarm, *loop, ticks, now, start_dist(rng_), ex);
    if (handled) {
      // Let the swarm's own tasks (connections, writes) run between bursts.
      if (++handled_in_a_row >= 64) {
        handled_in_a_row = 0;
        co_await asio::post(ex, asio::use_awaitable);
      }
      continue;
    }
    handled_in_a_row = 0;
    auto next = ticks[0].next;
    for (const auto& t : ticks) next = std::min(next, t.next);
    loop->wake.expires_at(next);
    co_await loop->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace node
