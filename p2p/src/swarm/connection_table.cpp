/*
 * Keeps finished connections in two maps, by id and by peer, runs an accept loop for each and
 * closes those left idle. add() enters a connection, tells the handlers and spawns
 * connection_task, which passes inbound streams to negotiate_inbound; outbound ones come through
 * Conn::open_stream. Both paths end in a SwarmStream, which together with them keeps the plain
 * counters on Conn that the stream limits and the idle check read, so all of it must run on the
 * swarm's executor. Closing only starts the multiplexer's shutdown: the entry leaves the maps once
 * accept_stream fails and the loop ends.
 */
#include "connection_table.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>

#include "core/deadline.hpp"
#include "core/libp2p_log.hpp"
#include "p2p/error.hpp"
#include "p2p/multistream.hpp"
#include "swarm_impl.hpp"

namespace p2p::detail {

namespace {

// A negotiated stream: counts towards its connection's streams, and its
// keep-alive while it lives; its writes count towards the bytes queued on the
// connection.
class SwarmStream final : public Stream {
 public:
  SwarmStream(std::shared_ptr<Conn> conn, std::unique_ptr<Stream> inner, bool keeps)
      : conn_(std::move(conn)), inner_(std::move(inner)), keeps_(keeps) {
    ++conn_->streams;
    if (keeps_) ++conn_->kept_streams;
  }
  ~SwarmStream() override {
    // The inner stream goes first, so the counters never report a stream gone that still exists.
    // conn_ outlives this body, which keep_alive_changed needs for its shared_from_this().
    inner_.reset();
    --conn_->streams;
    conn_->room.notify();
    if (keeps_) --conn_->kept_streams;
    conn_->keep_alive_changed();
  }
  asio::awaitable<base::Result<size_t>> read_some(std::span<uint8_t> buf) override { return inner_->read_some(buf); }
  asio::awaitable<base::Status> write_all(std::span<const uint8_t> data) override;
  asio::awaitable<base::Status> close_write() override { return inner_->close_write(); }
  void reset() override {
    // Set before the notify, so that a write waiting in write_all sees it on waking and gives up.
    reset_ = true;
    conn_->room.notify();
    inner_->reset();
  }

 private:
  std::shared_ptr<Conn> conn_;
  std::unique_ptr<Stream> inner_;
  bool keeps_;
  bool reset_ = false;
};

asio::awaitable<base::Status> SwarmStream::write_all(std::span<const uint8_t> data) {
  auto& c = *conn_;
  // A write always passes when nothing is queued, or one larger than the limit would wait forever.
  // With a limit of 100, 60 queued and 50 more to write, 110 > 100 holds the write; 500 bytes with
  // 0 queued go ahead.
  auto over = [&] {
    auto s = c.swarm.lock();
    return s && c.queued_bytes > 0 && c.queued_bytes + data.size() > s->config.limits.max_queued_bytes_per_connection;
  };
  // The condition is tested again after each wake, because all writers of the connection share
  // `room` and another may have taken the space. A reset or a closed connection ends the wait too.
  if (over()) {
    if (auto s = c.swarm.lock())
      s->writes_held.bite(kLog,
                          fmt::format("bytes queued per connection ({})", s->config.limits.max_queued_bytes_per_connection),
                          fmt::format("held a write of {} bytes to {} until earlier ones are out", data.size(), c.peer));
    while (over() && !reset_ && !c.is_closed()) co_await c.room.wait();
  }
  if (reset_) co_return base::fail("stream reset");
  // Nothing suspends between the last test of over() and this line, so no other writer can claim
  // the same space. The bytes are given back whether the write succeeds or fails.
  c.queued_bytes += data.size();
  auto st = co_await inner_->write_all(data);
  c.queued_bytes -= data.size();
  c.room.notify();
  co_return st;
}

}  // namespace

// ---- a connection as handlers see it

asio::awaitable<base::Result<NegotiatedStream>> Conn::open_stream(std::vector<std::string> protocols,
                                                                  StreamOptions options) {
  auto self = shared_from_this();
  if (is_closed()) co_return std::unexpected(base::Error("connection closed").with_kind(Errc::closed));
  if (is_closing()) co_return std::unexpected(base::Error("connection is closing").with_kind(Errc::closed));
  if (auto s = swarm.lock(); s && !s->connections.stream_allowed(*this, "outbound"))
    co_return std::unexpected(base::Error("too many streams open to the peer").with_kind(Errc::limit));
  // Follows the limit check without a suspension, so two callers cannot both take the last place.
  // With a limit of 4 and 3 streams open, the first makes `opening` 1 and the second is refused at
  // 3 + 1.
  ++opening;
  in_use();
  // Gives the place back on every way out. On success the SwarmStream has already been counted by
  // then, so the connection does not look unused in between.
  struct Guard {
    Conn& c;
    ~Guard() {
      --c.opening;
      c.keep_alive_changed();
    }
  } guard{*this};
  auto raw = co_await mux->open_stream();
  if (!raw) {
    // Short of a stream limit, a multiplexer that refuses a stream takes no
    // more on this connection (closed, GoAway received, ids used up).
    if (raw.error().kind() == Errc::limit)
      co_return std::unexpected(base::Error("cannot open stream", std::move(raw.error())).with_kind(Errc::limit));
    // Makes is_closing() true: later calls fail early and live_connection passes this connection
    // over, so a new dial to the peer is not answered with it. Streams already open are left
    // alone.
    going_away = true;
    auto kind = is_closing() ? Errc::closed : Errc::io;
    co_return std::unexpected(base::Error("cannot open stream", std::move(raw.error())).with_kind(kind));
  }
  Stream& s = **raw;
  base::Result<std::string> chosen;
  bool timed_out = false;
  {
    // The deadline acts by resetting the stream, which reaches us as a failed negotiation; fired()
    // tells the two apart. The scope ends the deadline before the stream it refers to is moved on.
    Deadline d(ex, options.negotiation_timeout, [&s] { s.reset(); });
    chosen = co_await multistream::select_outbound(s, std::span<const std::string>(protocols));
    timed_out = d.fired();
  }
  if (!chosen) {
    if (timed_out) co_return std::unexpected(base::Error("protocol negotiation timed out").with_kind(Errc::timeout));
    if (chosen.error().root_kind() == Errc::unsupported)
      co_return std::unexpected(base::Error("remote supports none of the protocols", std::move(chosen.error()))
                                    .with_kind(Errc::unsupported_protocol));
    auto kind = is_closing() ? Errc::closed : Errc::io;
    co_return std::unexpected(base::Error("protocol negotiation failed", std::move(chosen.error())).with_kind(kind));
  }
  NegotiatedStream out;
  out.protocol = std::move(*chosen);
  // A stream with ignore_for_keep_alive still counts towards the limits but does not keep the
  // connection: it may be closed as idle with the stream open.
  out.stream = std::make_unique<SwarmStream>(self, std::move(*raw), !options.ignore_for_keep_alive);
  co_return out;
}

void Conn::keep_alive_changed() {
  if (auto s = swarm.lock()) s->connections.schedule_idle_check(shared_from_this());
}

void Conn::close() {
  if (auto s = swarm.lock()) s->connections.close_connection(shared_from_this());
}

// ---- the table

void ConnectionTable::add(std::shared_ptr<MuxedConnection> mux, ConnectedPoint point, ConnectionId id,
                          Clock::time_point started, std::optional<ConnectionAccount::Ticket> ticket) {
  // A connection that finishes its upgrade after the shutdown is never entered, so neither the
  // handlers nor the owner hear of it.
  if (swarm_.stopped) {
    mux->abort();
    return;
  }
  auto c = std::make_shared<Conn>(swarm_.weak_from_this(), swarm_.ex, std::move(mux), id, std::move(point));
  c->ticket = std::move(ticket);
  conns_[id] = c;
  auto& list = by_peer_[c->peer];
  list.push_back(c);
  // Only an address we dialled is recorded; the remote port of an inbound connection may be one
  // nobody listens on.
  if (c->point.is_dialer()) swarm_.book.add(c->peer, c->point.remote_address());
  kLog.debug("connection {} to {} established ({})", id, c->peer, c->point);
  swarm_.emit(
      ConnectionEstablished{c->peer, id, c->point, static_cast<uint32_t>(list.size()), Clock::now() - started});
  // Must come before the accept loop is spawned, so that a handler knows the connection before it
  // gets a stream on it.
  for (const auto& h : swarm_.handlers) h->on_connection_established(c);
  asio::co_spawn(swarm_.ex, connection_task(swarm_.shared_from_this(), c), asio::detached);
  // Handlers start their streams from tasks of their own; give those a turn
  // before asking whether anyone needs the connection.
  asio::post(swarm_.ex, [w = swarm_.weak_from_this(), c] {
    if (auto s = w.lock()) s->connections.schedule_idle_check(c);
  });
}

asio::awaitable<void> ConnectionTable::connection_task(std::shared_ptr<Swarm::Impl> self, std::shared_ptr<Conn> c) {
  for (;;) {
    auto s = co_await c->mux->accept_stream();
    if (!s) break;
    if (swarm_.stopped) {
      (*s)->reset();
      break;
    }
    // Over a limit only the stream is reset; the connection and the loop go on.
    if (c->negotiating_in >= swarm_.config.max_negotiating_inbound_streams) {
      kLog.debug("connection {}: too many inbound streams negotiating, resetting one", c->cid);
      (*s)->reset();
      continue;
    }
    if (!stream_allowed(*c, "inbound")) {
      (*s)->reset();
      continue;
    }
    // Counted here rather than in negotiate_inbound, which gives both counts back, so the next
    // round of the loop already sees this stream.
    ++c->negotiating_in;
    ++c->streams;
    c->in_use();
    asio::co_spawn(swarm_.ex, negotiate_inbound(self, c, std::move(*s)), asio::detached);
  }
  // The connection is gone.
  c->closed = true;
  // Released here because handlers may hold the Conn long after the connection has ended.
  c->ticket.reset();
  c->room.notify();
  if (c->idle_timer) c->idle_timer->cancel();
  conns_.erase(c->cid);
  uint32_t remaining = 0;
  // An empty list must not stay behind: is_connected and num_connected_peers go by the keys of
  // this map.
  if (auto it = by_peer_.find(c->peer); it != by_peer_.end()) {
    std::erase(it->second, c);
    remaining = static_cast<uint32_t>(it->second.size());
    if (it->second.empty()) by_peer_.erase(it);
  }
  if (swarm_.stopped) co_return;
  std::optional<base::Error> cause;
  // A close of our own, which includes idle closes and disconnect(), is reported without a cause.
  if (!c->closed_by_us)
    if (const base::Error* why = c->mux->close_reason()) cause = *why;
  kLog.debug("connection {} to {} closed{}", c->cid, c->peer, cause ? ": " + cause->to_string() : "");
  for (const auto& h : swarm_.handlers) h->on_connection_closed(c);
  swarm_.emit(ConnectionClosed{c->peer, c->cid, c->point, remaining, std::move(cause)});
}

asio::awaitable<void> ConnectionTable::negotiate_inbound([[maybe_unused]] std::shared_ptr<Swarm::Impl> self,
                                                         std::shared_ptr<Conn> c, std::unique_ptr<Stream> s) {
  base::Result<std::string> chosen;
  {
    Stream& ref = *s;
    Deadline d(swarm_.ex, std::chrono::milliseconds(10'000), [&ref] { ref.reset(); });
    chosen = co_await multistream::select_inbound(ref, std::span<const std::string>(swarm_.protocols));
  }
  // Nothing suspends from here until the SwarmStream is made, so no idle check can run while the
  // stream is counted nowhere.
  --c->negotiating_in;
  // From here the stream counts as the SwarmStream made of it, or not at all.
  --c->streams;
  if (!chosen || swarm_.stopped) {
    if (!chosen) kLog.debug("connection {}: inbound stream negotiation failed: {}", c->cid, chosen.error().to_string());
    s->reset();
    // in_use() dropped the idle timer when this stream arrived; without a new check the countdown
    // would not start again.
    schedule_idle_check(c);
    co_return;
  }
  auto it = swarm_.by_protocol.find(*chosen);
  if (it == swarm_.by_protocol.end()) {  // cannot happen: we only offer what is registered
    s->reset();
    co_return;
  }
  ProtocolHandler* h = it->second;
  NegotiatedStream ns;
  ns.protocol = std::move(*chosen);
  ns.stream = std::make_unique<SwarmStream>(c, std::move(s), h->inbound_streams_keep_alive());
  h->on_inbound_stream(c, std::move(ns));
  schedule_idle_check(c);
}

// ---- keep-alive

void ConnectionTable::schedule_idle_check(const std::shared_ptr<Conn>& c) {
  if (c->closed || c->idle_check_scheduled || swarm_.stopped) return;
  // Folds many changes into one check: five streams ending in the same turn post it once. The flag
  // is cleared before the check runs, so a change made during it posts another.
  c->idle_check_scheduled = true;
  asio::post(swarm_.ex, [w = swarm_.weak_from_this(), c] {
    c->idle_check_scheduled = false;
    if (auto s = w.lock()) s->connections.idle_check(c);
  });
}

bool ConnectionTable::busy(const std::shared_ptr<Conn>& c) const {
  if (c->kept_streams > 0 || c->opening > 0 || c->negotiating_in > 0) return true;
  for (const auto& h : swarm_.handlers)
    if (h->keep_alive(c)) return true;
  return false;
}

void ConnectionTable::idle_check(const std::shared_ptr<Conn>& c) {
  if (c->closed || swarm_.stopped) return;
  // Dropping the timer makes the next idle spell count in full: with a timeout of 10 s, 8 s idle,
  // then a stream, then idle again gives 10 s more, not 2.
  if (busy(c)) {
    if (c->idle_timer) c->idle_timer->cancel();
    c->idle_timer.reset();
    return;
  }
  const auto timeout = swarm_.config.idle_connection_timeout;
  if (timeout.count() == 0) {
    kLog.debug("connection {} to {} is idle, closing", c->cid, c->peer);
    close_connection(c);
    return;
  }
  // Restarting the timer here would let repeated checks put off the close without end.
  if (c->idle_timer) return;  // already counting down
  c->idle_timer = std::make_unique<asio::steady_timer>(swarm_.ex, timeout);
  c->idle_timer->async_wait([w = swarm_.weak_from_this(), c](const boost::system::error_code& ec) {
    if (ec) return;
    auto s = w.lock();
    if (!s) return;
    // Cleared before asking again, so that if the connection turns out busy, a later idle check
    // can start a new timer.
    c->idle_timer.reset();
    if (!c->closed && !s->connections.busy(c)) s->connections.close_connection(c);
  });
}

void ConnectionTable::close_connection(const std::shared_ptr<Conn>& c) {
  if (c->closed || c->closed_by_us) return;
  // Set before the shutdown begins, so live_connection stops offering the connection at once and a
  // second call does nothing.
  c->closed_by_us = true;
  asio::co_spawn(
      swarm_.ex, [mux = c->mux]() -> asio::awaitable<void> { co_await mux->close(); }, asio::detached);
}

// ---- stream limits

size_t ConnectionTable::peer_streams(const PeerId& peer) const {
  // Adds up both counts over the peer's connections: 3 open and 1 opening on one, 2 open on
  // another, makes 6.
  size_t n = 0;
  if (auto it = by_peer_.find(peer); it != by_peer_.end())
    for (const auto& c : it->second) n += c->streams + c->opening;
  return n;
}

bool ConnectionTable::stream_allowed(const Conn& c, std::string_view direction) {
  const auto& l = swarm_.config.limits;
  if (c.streams + c.opening >= l.max_streams_per_connection) {
    swarm_.conn_streams_refused.bite(kLog, fmt::format("streams per connection ({})", l.max_streams_per_connection),
                                     fmt::format("refused an {} stream on connection {} to {}", direction, c.cid, c.peer));
    return false;
  }
  if (peer_streams(c.peer) >= l.max_streams_per_peer) {
    swarm_.peer_streams_refused.bite(kLog, fmt::format("streams per peer ({})", l.max_streams_per_peer),
                                     fmt::format("refused an {} stream with {}", direction, c.peer));
    return false;
  }
  return true;
}

// ---- lookups

std::shared_ptr<Conn> ConnectionTable::live_connection(const PeerId& peer, bool dialled_only, bool direct_only) const {
  auto it = by_peer_.find(peer);
  if (it == by_peer_.end()) return nullptr;
  // The first match wins, which is the oldest, as add() appends and removal keeps the order.
  for (const auto& c : it->second)
    if (!c->is_closing() && (!dialled_only || c->point.is_dialer()) && (!direct_only || !c->point.is_relayed()))
      return c;
  return nullptr;
}

std::vector<PeerId> ConnectionTable::connected_peers() const {
  std::vector<PeerId> out;
  for (const auto& [p, list] : by_peer_) out.push_back(p);
  return out;
}

std::vector<ConnectionPtr> ConnectionTable::connections_to(const PeerId& peer) const {
  auto it = by_peer_.find(peer);
  if (it == by_peer_.end()) return {};
  std::vector<ConnectionPtr> out;
  // Unlike live_connection, this also lists connections that are closing but have not ended yet.
  for (const auto& c : it->second)
    if (!c->closed) out.push_back(c);
  return out;
}

bool ConnectionTable::disconnect(const PeerId& peer) {
  auto it = by_peer_.find(peer);
  if (it == by_peer_.end()) return false;
  for (const auto& c : it->second) close_connection(c);
  // True even if they were all closing already.
  return true;
}

void ConnectionTable::abort_all() {
  // The entries stay in the maps; each connection_task removes its own when its accept fails.
  for (auto& [id, c] : conns_) {
    c->closed = true;
    c->mux->abort();
  }
}

}  // namespace p2p::detail
