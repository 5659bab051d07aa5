#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>

#include "base/log.hpp"
#include "p2p/event_queue.hpp"
#include "p2p/gossipsub_handler.hpp"
#include "p2p/varint.hpp"
#include "gossipsub/gossipsub_log.hpp"
#include "p2p/error.hpp"

namespace p2p::gossipsub {

namespace {


// Frames are gathered into writes of about this size.
constexpr size_t kWriteBatch = 64 * 1024;
// Inbound streams one peer may have open per connection: one, plus one
// replacement while the old one winds down.
constexpr size_t kMaxInboundPerConnection = 2;
constexpr int kOpenAttempts = 3;

std::string ip_of(const ConnectionPtr& conn) {
  for (const auto& c : conn->endpoint().remote_address().components()) {
    if (c.name() == "ip4" || c.name() == "ip6") return c.value_text();
  }
  return {};
}

PeerProtocol protocol_of(std::string_view id) {
  if (id == kProtocolV10) return PeerProtocol::meshsub_v10;
  if (id == kProtocolFloodsub) return PeerProtocol::floodsub;
  return PeerProtocol::meshsub_v11;
}

}  // namespace

struct Gossipsub::State : std::enable_shared_from_this<Gossipsub::State> {
  State(Keypair kp, GossipsubHandlerConfig c, EventSink<GossipsubEvent> s)
      : config(c), router(std::move(kp), with_direct(std::move(c))), sink(std::move(s)) {}

  static GossipsubConfig with_direct(GossipsubHandlerConfig c) {
    for (const auto& d : c.direct_peers) {
      if (std::find(c.router.direct_peers.begin(), c.router.direct_peers.end(), d.id) == c.router.direct_peers.end()) {
        c.router.direct_peers.push_back(d.id);
      }
    }
    return std::move(c.router);
  }

  struct Link {
    std::vector<ConnectionPtr> conns;
    std::map<ConnectionId, std::chrono::steady_clock::time_point> opened;
    std::unique_ptr<Notifier> wake;
    std::map<ConnectionId, size_t> inbound;
    bool writer = false;
    bool unsupported = false;  // the peer speaks no meshsub version we know
    // A newer direct connection came up while the writer had a stream on an
    // older one: it moves there at its next turn. A peer that restarted
    // comes back under its old id on a new connection while the old one
    // (QUIC above all, which a killed process does not close) still looks
    // alive, and what we wrote there would reach nobody.
    bool move = false;
    // add_peer has queued our subscriptions for the writer's next stream.
    bool announced = false;
    // When the peer last sent a message on one of our topics, and whether a
    // task is waiting to let the connection go once that is too long ago.
    std::optional<std::chrono::steady_clock::time_point> heard;
    bool heard_watch = false;
  };

  GossipsubHandlerConfig config;
  GossipsubRouter router;
  EventSink<GossipsubEvent> sink;
  asio::any_io_executor ex;
  Swarm* swarm = nullptr;
  std::unique_ptr<asio::steady_timer> heartbeat_timer;
  std::unique_ptr<asio::steady_timer> direct_timer;
  std::unordered_map<PeerId, std::shared_ptr<Link>> links;
  bool stopped = false;
  bool pumping = false;

  std::shared_ptr<Link> link_for(const PeerId& peer) {
    auto& l = links[peer];
    if (!l) {
      l = std::make_shared<Link>();
      l->wake = std::make_unique<Notifier>(ex);
    }
    return l;
  }

  void keep_alive_changed(const PeerId& peer) {
    if (auto it = links.find(peer); it != links.end()) {
      for (const auto& c : it->second->conns) c->keep_alive_changed();
    }
  }
  void keep_alive_changed_all() {
    for (const auto& [peer, l] : links) {
      for (const auto& c : l->conns) c->keep_alive_changed();
    }
  }

  // Hands the router's events to the sink, one task at a time so their order holds.
  void pump() {
    if (pumping || stopped) return;
    pumping = true;
    asio::co_spawn(
        ex,
        [self = shared_from_this()]() -> asio::awaitable<void> {
          while (!self->stopped) {
            auto ev = self->router.next_event();
            if (!ev) break;
            if (auto* px = std::get_if<PeerExchangeEvent>(&*ev); px && self->swarm && self->config.dial_exchanged_peers) {
              for (const auto& p : px->peers) {
                if (self->swarm->is_connected(p)) continue;
                // Signed addresses first; the address book may know more.
                std::vector<Multiaddr> addrs;
                if (auto a = px->addresses.find(p); a != px->addresses.end()) addrs = a->second;
                (void)self->swarm->dial(DialOpts::peer(p, std::move(addrs)));
              }
            }
            co_await self->sink(std::move(*ev));
          }
          self->pumping = false;
        },
        asio::detached);
  }

  static asio::awaitable<void> writer(std::shared_ptr<State> st, PeerId peer, std::shared_ptr<Link> link) {
    int failures = 0;
    while (!st->stopped && !link->unsupported) {
      auto it = st->links.find(peer);
      if (it == st->links.end() || it->second != link) break;
      // The newest connection, a direct one before any relayed (a relay's
      // circuits are limited, and hole punching brings a direct one later).
      auto newest = [&](bool relayed) -> ConnectionPtr {
        for (auto c = link->conns.rbegin(); c != link->conns.rend(); ++c) {
          if (!(*c)->is_closed() && (*c)->endpoint().is_relayed() == relayed) return *c;
        }
        return nullptr;
      };
      ConnectionPtr conn = newest(false);
      if (!conn) conn = newest(true);
      if (!conn) break;
      link->move = false;
      StreamOptions opts;
      opts.ignore_for_keep_alive = true;
      std::vector<std::string> ids{std::string(kProtocolV11), std::string(kProtocolV10),
                                   std::string(kProtocolFloodsub)};
      auto opened = co_await conn->open_stream(std::move(ids), opts);
      if (st->stopped) break;
      if (!opened) {
        if (opened.error().root_kind() == Errc::unsupported_protocol) {
          link->unsupported = true;
          kLog.debug("gossipsub: {} speaks neither meshsub nor floodsub", peer);
          break;
        }
        if (++failures >= kOpenAttempts) {
          kLog.debug("gossipsub: cannot open a stream to {}: {}", peer, opened.error().to_string());
          break;
        }
        asio::steady_timer t(st->ex, std::chrono::milliseconds(200 * failures));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      if (!st->links.contains(peer)) {
        opened->stream->reset();
        break;
      }
      // Each stream of ours opens with our subscriptions: whoever reads it
      // may not have heard them.
      if (!st->router.has_peer(peer)) {
        st->router.add_peer(peer, protocol_of(opened->protocol), conn->endpoint().is_dialer(), ip_of(conn));
      } else if (!link->announced) {
        st->router.announce_subscriptions(peer);
      }
      link->announced = false;
      std::unique_ptr<Stream> stream = std::move(opened->stream);
      bool broken = false;
      bool moved = false;
      base::Bytes batch;
      while (!st->stopped) {
        if (link->move) {
          moved = true;
          break;
        }
        batch.clear();
        while (batch.size() < kWriteBatch) {
          auto f = st->router.next_frame(peer);
          if (!f) break;
          varint::encode(f->size(), batch);
          batch.insert(batch.end(), f->begin(), f->end());
        }
        if (batch.empty()) {
          auto cur = st->links.find(peer);
          if (cur == st->links.end() || cur->second != link) break;
          co_await link->wake->wait();
          continue;
        }
        auto w = co_await stream->write_all(batch);
        if (!w) {
          kLog.debug("gossipsub: writing to {} failed: {}", peer, w.error().to_string());
          broken = true;
          break;
        }
        failures = 0;
      }
      if (moved) {
        // Left between whole frames, and without waiting on a connection
        // that may be dead.
        stream->reset();
        continue;
      }
      if (!broken) {
        co_await stream->close_write();
        break;
      }
      stream->reset();
      if (++failures >= kOpenAttempts) break;
    }
    link->writer = false;
  }

  static asio::awaitable<void> reader(std::shared_ptr<State> st, ConnectionPtr conn, std::shared_ptr<Link> link,
                                      std::unique_ptr<Stream> stream) {
    const PeerId peer = conn->peer_id();
    const size_t max = st->router.config().max_transmit_size;
    base::Bytes buf(max + varint::kMaxSize);
    size_t start = 0, end = 0;
    bool done = false;
    while (!done && !st->stopped) {
      // Every complete frame in the buffer.
      for (;;) {
        auto len = varint::decode(base::ByteView(buf).subspan(start, end - start));
        if (!len) {
          if (len.error().kind() == Errc::truncated) break;
          kLog.debug("gossipsub: bad frame length from {}: {}", peer, len.error().to_string());
          st->router.handle_oversized_frame(peer);
          done = true;
          break;
        }
        if (len->value > max) {
          // Too large to read; the peer must not make us buffer it.
          kLog.debug("gossipsub: {} announced a {}-byte frame", peer, len->value);
          st->router.handle_oversized_frame(peer);
          done = true;
          break;
        }
        if (end - start - len->size < len->value) break;
        bool shared_before = st->router.shares_topic(peer);
        uint64_t messages_before = st->router.messages_from(peer);
        auto s = st->router.handle_rpc(peer, base::ByteView(buf).subspan(start + len->size, len->value));
        if (!s) kLog.debug("gossipsub: RPC from {} refused: {}", peer, s.error().to_string());
        start += len->size + len->value;
        if (st->router.messages_from(peer) != messages_before) st->heard_from(peer, link);
        if (st->router.shares_topic(peer) != shared_before) st->keep_alive_changed(peer);
      }
      st->pump();
      if (done) break;
      if (start == end) {
        start = end = 0;
      } else if (start > 0 && buf.size() - end < varint::kMaxSize + max - (end - start)) {
        std::copy(buf.begin() + static_cast<ptrdiff_t>(start), buf.begin() + static_cast<ptrdiff_t>(end), buf.begin());
        end -= start;
        start = 0;
      }
      auto n = co_await stream->read_some(std::span<uint8_t>(buf).subspan(end));
      if (!n || *n == 0) break;
      end += *n;
    }
    stream->reset();
    if (auto it = link->inbound.find(conn->id()); it != link->inbound.end() && it->second > 0) --it->second;
  }

  static asio::awaitable<void> heartbeat_loop(std::shared_ptr<State> st) {
    while (!st->stopped) {
      st->heartbeat_timer->expires_after(st->router.config().heartbeat_interval);
      co_await st->heartbeat_timer->async_wait(asio::as_tuple(asio::use_awaitable));
      if (st->stopped) break;
      st->router.heartbeat();
      if (kLog.enabled(base::LogLevel::debug)) st->log_heartbeat();
      st->pump();
    }
  }

  // One line a heartbeat for whoever studies a mesh: its shape (peers, mesh
  // sizes, the lowest score) and the running totals of what it carried.
  void log_heartbeat() const {
    std::string meshes;
    for (const auto& topic : router.subscriptions()) meshes += fmt::format(" {}={}", topic, router.mesh_peers(topic).size());
    double lowest = 0;
    for (const auto& [peer, l] : links) lowest = std::min(lowest, router.score(peer));
    const GossipsubStats& s = router.stats();
    kLog.debug(
        "gossipsub: heartbeat: {} peers, mesh{}, lowest score {:.1f}; received {}, duplicates {}, iwant ids asked {}, "
        "served {}, broken promises {}, frames dropped {}, graylisted rpcs {}, validations refused {} expired {}",
        links.size(), meshes, lowest, s.messages_received, s.duplicates, s.iwant_ids_asked, s.iwant_messages_served,
        s.broken_promises, s.frames_dropped, s.graylisted_rpcs, s.validations_refused, s.validations_expired);
  }

  // gossipsub v1.1: connections to direct peers are made at start and
  // checked periodically, reconnecting whatever was lost.
  static asio::awaitable<void> direct_connect_loop(std::shared_ptr<State> st) {
    asio::steady_timer& t = *st->direct_timer;
    t.expires_after(st->config.direct_connect_initial_delay);
    for (;;) {
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      if (st->stopped || !st->swarm) break;
      for (const auto& d : st->config.direct_peers) {
        if (st->swarm->is_connected(d.id)) continue;
        if (auto r = st->swarm->dial(DialOpts::peer(d.id, d.addresses)); !r) {
          kLog.debug("gossipsub: cannot dial direct peer {}: {}", d.id, r.error());
        }
      }
      t.expires_after(st->config.direct_connect_interval);
    }
  }

  void heard_from(const PeerId& peer, const std::shared_ptr<Link>& link) {
    link->heard = std::chrono::steady_clock::now();
    if (link->heard_watch) return;
    link->heard_watch = true;
    asio::co_spawn(ex, heard_watch(shared_from_this(), peer, link), asio::detached);
  }

  // One task a peer while it sends messages: it sleeps until the last one is
  // `message_keep_alive` old, then asks the swarm to look at the connections.
  static asio::awaitable<void> heard_watch(std::shared_ptr<State> st, PeerId peer, std::shared_ptr<Link> link) {
    asio::steady_timer t(st->ex);
    while (!st->stopped && link->heard) {
      auto until = *link->heard + st->config.message_keep_alive;
      if (std::chrono::steady_clock::now() >= until) break;
      t.expires_at(until);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    link->heard_watch = false;
    if (st->stopped) co_return;
    if (auto it = st->links.find(peer); it != st->links.end() && it->second == link) st->keep_alive_changed(peer);
  }

  static asio::awaitable<void> grace_timer(std::shared_ptr<State> st, ConnectionPtr conn) {
    asio::steady_timer t(st->ex, st->config.subscription_grace);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!st->stopped && !conn->is_closed()) conn->keep_alive_changed();
  }
};

Gossipsub::Gossipsub(Keypair keypair, GossipsubHandlerConfig config, EventSink<GossipsubEvent> sink)
    : state_(std::make_shared<State>(std::move(keypair), std::move(config), std::move(sink))) {}

Gossipsub::~Gossipsub() { shutdown(); }

std::vector<std::string> Gossipsub::protocols() const {
  return {std::string(kProtocolV11), std::string(kProtocolV10), std::string(kProtocolFloodsub)};
}

void Gossipsub::on_registered(Swarm& swarm) {
  auto st = state_;
  st->swarm = &swarm;
  st->ex = swarm.executor();
  std::weak_ptr<State> weak = st;
  st->router.set_frame_listener([weak](const PeerId& peer) {
    auto s = weak.lock();
    if (!s) return;
    if (auto it = s->links.find(peer); it != s->links.end()) it->second->wake->notify();
  });
  st->heartbeat_timer = std::make_unique<asio::steady_timer>(st->ex);
  asio::co_spawn(st->ex, State::heartbeat_loop(st), asio::detached);
  if (!st->config.direct_peers.empty()) {
    st->direct_timer = std::make_unique<asio::steady_timer>(st->ex);
    asio::co_spawn(st->ex, State::direct_connect_loop(st), asio::detached);
  }
}

void Gossipsub::on_connection_established(const ConnectionPtr& conn) {
  auto st = state_;
  if (st->stopped) return;
  auto link = st->link_for(conn->peer_id());
  link->conns.push_back(conn);
  link->opened[conn->id()] = std::chrono::steady_clock::now();
  asio::co_spawn(st->ex, State::grace_timer(st, conn), asio::detached);
  if (link->writer) {
    if (!conn->endpoint().is_relayed()) {
      link->move = true;
      link->wake->notify();
    }
  } else if (!link->unsupported) {
    link->writer = true;
    asio::co_spawn(st->ex, State::writer(st, conn->peer_id(), link), asio::detached);
  }
}

void Gossipsub::on_connection_closed(const ConnectionPtr& conn) {
  auto st = state_;
  auto it = st->links.find(conn->peer_id());
  if (it == st->links.end()) return;
  auto link = it->second;
  std::erase(link->conns, conn);
  link->opened.erase(conn->id());
  link->inbound.erase(conn->id());
  if (!link->conns.empty()) {
    // The writer may have used this connection; it reopens on another one.
    if (!link->writer && !link->unsupported) {
      link->writer = true;
      asio::co_spawn(st->ex, State::writer(st, conn->peer_id(), link), asio::detached);
    }
    return;
  }
  st->router.remove_peer(conn->peer_id());
  st->links.erase(it);
  link->wake->notify();
}

void Gossipsub::on_inbound_stream(const ConnectionPtr& conn, NegotiatedStream stream) {
  auto st = state_;
  if (st->stopped) {
    stream.stream->reset();
    return;
  }
  auto link = st->link_for(conn->peer_id());
  if (std::find(link->conns.begin(), link->conns.end(), conn) == link->conns.end()) link->conns.push_back(conn);
  size_t& n = link->inbound[conn->id()];
  if (n >= kMaxInboundPerConnection) {
    kLog.debug("gossipsub: refusing another inbound stream from {}", conn->peer_id());
    stream.stream->reset();
    return;
  }
  ++n;
  link->unsupported = false;
  if (!st->router.has_peer(conn->peer_id())) {
    st->router.add_peer(conn->peer_id(), protocol_of(stream.protocol), conn->endpoint().is_dialer(), ip_of(conn));
    link->announced = true;
  }
  if (!link->writer) {
    link->writer = true;
    asio::co_spawn(st->ex, State::writer(st, conn->peer_id(), link), asio::detached);
  }
  asio::co_spawn(st->ex, State::reader(st, conn, link, std::move(stream.stream)), asio::detached);
}

bool Gossipsub::keep_alive(const ConnectionPtr& conn) const {
  const auto& st = *state_;
  if (st.stopped) return false;
  if (st.router.shares_topic(conn->peer_id()) || st.router.is_direct(conn->peer_id())) return true;
  auto it = st.links.find(conn->peer_id());
  if (it == st.links.end()) return false;
  const auto now = std::chrono::steady_clock::now();
  // A peer that publishes without subscribing is kept while it keeps
  // publishing; one that sends nothing goes once the grace is over.
  if (const auto& heard = it->second->heard; heard && now - *heard < st.config.message_keep_alive) return true;
  auto o = it->second->opened.find(conn->id());
  return o != it->second->opened.end() && now - o->second < st.config.subscription_grace;
}

base::Result<bool> Gossipsub::subscribe(const TopicId& topic) {
  auto r = state_->router.subscribe(topic);
  if (r && *r) state_->keep_alive_changed_all();
  return r;
}

bool Gossipsub::unsubscribe(const TopicId& topic) {
  bool was = state_->router.unsubscribe(topic);
  if (was) state_->keep_alive_changed_all();
  return was;
}

base::Result<MessageId> Gossipsub::publish(const TopicId& topic, base::ByteView data) {
  return state_->router.publish(topic, data);
}

void Gossipsub::set_application_score(const PeerId& peer, double score) {
  state_->router.set_application_score(peer, score);
}

void Gossipsub::report_validation_result(const MessageId& id, const PeerId& propagation_source,
                                         ValidationResult result) {
  // Accepting queues the forwards; the frame listener wakes the writers. A
  // retry hands the copy another relay brought meanwhile to the application
  // at once: that copy is judged now, not when some peer next sends a frame.
  state_->router.report_validation_result(id, propagation_source, result);
  state_->pump();
}

base::Status Gossipsub::add_peer_record(base::ByteView envelope) { return state_->router.add_peer_record(envelope); }

const GossipsubRouter& Gossipsub::router() const { return state_->router; }

void Gossipsub::shutdown() {
  auto& st = *state_;
  if (st.stopped) return;
  st.stopped = true;
  if (st.heartbeat_timer) st.heartbeat_timer->cancel();
  if (st.direct_timer) st.direct_timer->cancel();
  for (const auto& [peer, l] : st.links) l->wake->notify();
}

}  // namespace p2p::gossipsub
