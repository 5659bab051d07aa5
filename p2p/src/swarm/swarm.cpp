#include "p2p/swarm.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <unordered_map>
#include <utility>

#include "base/log.hpp"
#include "connection_account.hpp"
#include "core/deadline.hpp"
#include "limit_notice.hpp"
#include "p2p/connection.hpp"
#include "p2p/multistream.hpp"
#include "p2p/noise.hpp"
#include "p2p/tcp_stream.hpp"
#include "p2p/quic.hpp"
#include "p2p/upgrade.hpp"
#include "core/signal.hpp"
#include "dns_address.hpp"
#include "tcp.hpp"
#include "libp2p_log.hpp"
#include "p2p/error.hpp"

namespace p2p {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

const Multiaddr& ConnectedPoint::remote_address() const {
  if (const auto* d = std::get_if<DialerEndpoint>(&value)) return d->address;
  return std::get<ListenerEndpoint>(value).send_back_addr;
}

std::string ConnectedPoint::to_string() const {
  if (const auto* d = std::get_if<DialerEndpoint>(&value)) return fmt::format("Dialer {{ address: {} }}", d->address);
  const auto& l = std::get<ListenerEndpoint>(value);
  return fmt::format("Listener {{ local_addr: {}, send_back_addr: {} }}", l.local_addr, l.send_back_addr);
}

DialOpts DialOpts::address(Multiaddr addr) {
  DialOpts o;
  o.addresses.push_back(std::move(addr));
  return o;
}

DialOpts DialOpts::peer(PeerId id, std::vector<Multiaddr> extra) {
  DialOpts o;
  o.peer_id = std::move(id);
  o.addresses = std::move(extra);
  return o;
}

namespace {

struct Conn;

// TCP and QUIC at an IP address, or either at a name resolved when dialled
// (/dns, /dns4, /dns6, /dnsaddr), are spoken here; other addresses of a
// peer are left out.
bool dialable_address(const Multiaddr& a) {
  return tcp::to_endpoint(a) || quic::to_endpoint(a) || dns_address::is_named(a);
}

// A TCP acceptor, a QUIC socket, or a listener of a registered transport.
struct Listener {
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
  std::shared_ptr<QuicListener> quic;
  std::shared_ptr<TransportListener> other;
  std::vector<Multiaddr> addrs;

  void close() {
    boost::system::error_code ec;
    if (acceptor) acceptor->close(ec);
    if (quic) quic->close();
    if (other) other->close();
  }
};

// One address being tried for a dial. `abort` closes whatever the attempt is
// waiting on (the connecting socket, then the stream being upgraded), so that
// a losing attempt gives up at once instead of running to its timeout.
struct DialAttempt {
  explicit DialAttempt(Multiaddr a) : addr(std::move(a)) {}
  Multiaddr addr;
  bool cancelled = false;
  std::function<void()> abort;
  // A QUIC dial from a socket of its own rather than the listening one.
  bool own_socket = false;
  // The socket's place in the swarm's count, handed on to the connection it makes.
  std::optional<detail::ConnectionAccount::Ticket> socket;

  void cancel() {
    cancelled = true;
    if (auto f = std::exchange(abort, nullptr)) f();
  }
};

// A dial in flight: its addresses are tried a few at a time, staggered, and
// the first to complete the upgrade becomes the connection. Later dials to
// the same peer (or the same addresses) join it and share its outcome.
struct PendingDial {
  PendingDial(const asio::any_io_executor& ex, ConnectionId i, std::optional<PeerId> p, std::vector<Multiaddr> a)
      : id(i), peer(std::move(p)), requested(a), addrs(std::move(a)), started(Clock::now()), next_start(started),
        wake(ex) {}

  ConnectionId id;
  std::optional<PeerId> peer;
  std::vector<Multiaddr> requested;  // as the caller gave them
  // To try, in order; a host name is replaced by its addresses once resolved.
  std::vector<Multiaddr> addrs;
  size_t next = 0;  // the first address not yet tried
  size_t running = 0;
  bool done = false;
  std::optional<std::string> wrong_peer;  // the failure that met another peer, if one did
  // Whether a connection the peer dialled serves as well (true once anyone
  // dialled by peer id); see Swarm::dial.
  bool inbound_will_do = false;
  // Whether a relayed connection serves as well (false for a dial to direct
  // addresses only).
  bool relayed_will_do = true;
  Clock::time_point started;
  Clock::time_point next_start;
  std::vector<std::string> failures;  // "address: cause", in the order they failed
  std::vector<std::shared_ptr<DialAttempt>> attempts;  // running
  // Wakes the dial's task when an attempt ends or addresses are added.
  asio::steady_timer wake;
};

}  // namespace

struct Swarm::Impl : std::enable_shared_from_this<Swarm::Impl> {
  Impl(asio::any_io_executor e, Keypair kp, NoiseConfig n, std::shared_ptr<QuicTransport> q, SwarmConfig c,
       EventSink<SwarmEvent> s)
      : ex(std::move(e)),
        keypair(std::move(kp)),
        local_peer(PeerId::from_public_key(keypair.public_key())),
        noise(std::move(n)),
        quic(std::move(q)),
        resolver(dns::Resolver::create(ex, c.resolver)),
        config(c),
        sink(std::move(s)),
        book(c.max_known_peers),
        account(c.limits) {}

  asio::any_io_executor ex;
  Keypair keypair;
  PeerId local_peer;
  NoiseConfig noise;
  std::shared_ptr<QuicTransport> quic;
  std::shared_ptr<dns::Resolver> resolver;
  SwarmConfig config;
  EventSink<SwarmEvent> sink;
  AddressBook book;
  bool stopped = false;

  detail::ConnectionAccount account;
  LimitCounters counters;
  detail::LimitNotice inbound_refused{counters.inbound};
  detail::LimitNotice per_ip_refused{counters.inbound_per_ip};
  detail::LimitNotice upgrading_refused{counters.upgrading};
  detail::LimitNotice sockets_refused{counters.sockets};
  detail::LimitNotice conn_streams_refused{counters.streams_per_connection};
  detail::LimitNotice peer_streams_refused{counters.streams_per_peer};
  detail::LimitNotice writes_held{counters.queued_bytes};
  detail::LimitNotice events_dropped{counters.dropped_events};

  std::vector<std::shared_ptr<ProtocolHandler>> handlers;
  std::vector<std::shared_ptr<Transport>> transports;
  Transport* transport_for(const Multiaddr& addr) const {
    for (const auto& t : transports)
      if (t->handles(addr)) return t.get();
    return nullptr;
  }
  std::vector<std::string> protocols;
  std::unordered_map<std::string, ProtocolHandler*> by_protocol;

  std::map<ListenerId, Listener> listeners;
  std::vector<Multiaddr> external;
  std::map<ConnectionId, std::shared_ptr<Conn>> conns;
  std::unordered_map<PeerId, std::vector<std::shared_ptr<Conn>>> by_peer;
  std::map<ConnectionId, std::shared_ptr<PendingDial>> pending_dials;
  std::unordered_map<PeerId, std::shared_ptr<PendingDial>> dialing;  // dials that know their peer
  uint64_t next_id = 1;

  // Swarm events go out in order through one pump task.
  std::deque<SwarmEvent> outbox;
  bool pumping = false;

  void emit(SwarmEvent ev);
  asio::awaitable<void> pump(std::shared_ptr<Impl> self);

  ConnectionId new_connection_id() { return ConnectionId{next_id++}; }

  void add_connection(std::shared_ptr<MuxedConnection> mux, ConnectedPoint point, ConnectionId id,
                      Clock::time_point started, std::optional<detail::ConnectionAccount::Ticket> ticket);
  // Notes why an inbound connection from `from` was refused.
  void note_refusal(detail::ConnectionAccount::Refusal why, const Multiaddr& from);
  // Streams open or opening over every connection to `peer`.
  size_t peer_streams(const PeerId& peer) const;
  // Whether one more stream on `c` stays within the stream limits (noting the refusal when not).
  bool stream_allowed(const Conn& c, std::string_view direction);
  UpgradeOptions upgrade_options(std::chrono::milliseconds timeout) const;
  asio::awaitable<void> connection_task(std::shared_ptr<Impl> self, std::shared_ptr<Conn> c);
  asio::awaitable<void> negotiate_inbound(std::shared_ptr<Impl> self, std::shared_ptr<Conn> c,
                                          std::unique_ptr<Stream> s);
  void schedule_idle_check(const std::shared_ptr<Conn>& c);
  void idle_check(const std::shared_ptr<Conn>& c);
  bool busy(const std::shared_ptr<Conn>& c) const;
  void close_connection(const std::shared_ptr<Conn>& c);

  // An open connection to `peer` that is not on its way out, if any; with
  // `dialled_only`, only one that we dialled; with `direct_only`, only one
  // that is not relayed.
  std::shared_ptr<Conn> live_connection(const PeerId& peer, bool dialled_only = false, bool direct_only = false) const;
  asio::awaitable<void> dial_task(std::shared_ptr<Impl> self, std::shared_ptr<PendingDial> d);
  asio::awaitable<void> attempt_task(std::shared_ptr<Impl> self, std::shared_ptr<PendingDial> d,
                                     std::shared_ptr<DialAttempt> at);
  asio::awaitable<base::Result<std::shared_ptr<MuxedConnection>>> dial_one(const Multiaddr& addr,
                                                                           std::optional<PeerId> peer,
                                                                           DialAttempt& at);
  // What a /dns, /dns4, /dns6 or /dnsaddr address resolves to, within the
  // dial timeout (see dns_address.hpp).
  asio::awaitable<base::Result<std::vector<Multiaddr>>> resolve_name(const Multiaddr& addr, DialAttempt& at);
  // The dial has its outcome: no longer joinable, its other attempts stop.
  void settle(PendingDial& d);
  void fail_dial(PendingDial& d);
  asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self, ListenerId id,
                                    std::shared_ptr<asio::ip::tcp::acceptor> acceptor);
  asio::awaitable<void> quic_accept_loop(std::shared_ptr<Impl> self, ListenerId id,
                                         std::shared_ptr<QuicListener> listener);
  asio::awaitable<void> transport_accept_loop(std::shared_ptr<Impl> self, ListenerId id,
                                              std::shared_ptr<TransportListener> listener);
  // A listener is bound: its addresses are announced.
  void add_listener(ListenerId id, Listener l);
  void listener_closed(ListenerId id, std::optional<base::Error> reason);
  asio::awaitable<void> upgrade_inbound_task(std::shared_ptr<Impl> self, tcp::Socket socket,
                                             detail::ConnectionAccount::Ticket ticket);
  void listen_addrs_changed();
};

namespace {

// A connection as handlers see it.
struct Conn final : ConnectionHandle, std::enable_shared_from_this<Conn> {
  std::weak_ptr<Swarm::Impl> swarm;
  asio::any_io_executor ex;
  std::shared_ptr<MuxedConnection> mux;
  ConnectionId cid;
  PeerId peer;
  ConnectedPoint point;
  bool closed = false;
  bool closed_by_us = false;
  // The multiplexer refused a new stream for good (the remote sent GoAway):
  // known before the accept loop sees it end.
  bool going_away = false;
  bool idle_check_scheduled = false;
  size_t kept_streams = 0;
  size_t opening = 0;
  size_t negotiating_in = 0;
  // Streams negotiating inbound or handed out, in both directions.
  size_t streams = 0;
  // Bytes of writes not yet out, over all streams; `room` wakes writers
  // waiting for it to fall.
  size_t queued_bytes = 0;
  detail::Signal room;
  // Our place in the swarm's count of connections and sockets, given back
  // when the connection ends.
  std::optional<detail::ConnectionAccount::Ticket> ticket;
  std::unique_ptr<asio::steady_timer> idle_timer;

  Conn(std::weak_ptr<Swarm::Impl> s, asio::any_io_executor e, std::shared_ptr<MuxedConnection> m, ConnectionId id,
       ConnectedPoint p)
      : swarm(std::move(s)),
        ex(std::move(e)),
        mux(std::move(m)),
        cid(id),
        peer(mux->remote_peer()),
        point(std::move(p)),
        room(ex) {}

  ConnectionId id() const override { return cid; }
  const PeerId& peer_id() const override { return peer; }
  const ConnectedPoint& endpoint() const override { return point; }
  bool is_closed() const override { return closed || !mux->is_open(); }
  bool is_closing() const override { return closed_by_us || going_away || is_closed(); }

  asio::awaitable<base::Result<NegotiatedStream>> open_stream(std::vector<std::string> protocols,
                                                              StreamOptions options) override;
  void keep_alive_changed() override {
    if (auto s = swarm.lock()) s->schedule_idle_check(shared_from_this());
  }
  void close() override {
    if (auto s = swarm.lock()) s->close_connection(shared_from_this());
  }
};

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
  auto over = [&] {
    auto s = c.swarm.lock();
    return s && c.queued_bytes > 0 && c.queued_bytes + data.size() > s->config.limits.max_queued_bytes_per_connection;
  };
  if (over()) {
    if (auto s = c.swarm.lock())
      s->writes_held.bite(kLog,
                          fmt::format("bytes queued per connection ({})", s->config.limits.max_queued_bytes_per_connection),
                          fmt::format("held a write of {} bytes to {} until earlier ones are out", data.size(), c.peer));
    while (over() && !reset_ && !c.is_closed()) co_await c.room.wait();
  }
  if (reset_) co_return base::fail("stream reset");
  c.queued_bytes += data.size();
  auto st = co_await inner_->write_all(data);
  c.queued_bytes -= data.size();
  c.room.notify();
  co_return st;
}

asio::awaitable<base::Result<NegotiatedStream>> Conn::open_stream(std::vector<std::string> protocols,
                                                                  StreamOptions options) {
  auto self = shared_from_this();
  if (is_closed()) co_return std::unexpected(base::Error("connection closed").with_kind(Errc::closed));
  if (is_closing()) co_return std::unexpected(base::Error("connection is closing").with_kind(Errc::closed));
  if (auto s = swarm.lock(); s && !s->stream_allowed(*this, "outbound"))
    co_return std::unexpected(base::Error("too many streams open to the peer").with_kind(Errc::limit));
  ++opening;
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
    going_away = true;
    auto kind = is_closing() ? Errc::closed : Errc::io;
    co_return std::unexpected(base::Error("cannot open stream", std::move(raw.error())).with_kind(kind));
  }
  Stream& s = **raw;
  base::Result<std::string> chosen;
  bool timed_out = false;
  {
    detail::Deadline d(ex, options.negotiation_timeout, [&s] { s.reset(); });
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
  out.stream = std::make_unique<SwarmStream>(self, std::move(*raw), !options.ignore_for_keep_alive);
  co_return out;
}

}  // namespace

// ---- events

void Swarm::Impl::emit(SwarmEvent ev) {
  if (stopped) return;
  // Connections come and go within the connection limits, so their events
  // are bounded by those; failed upgrades are not (a flood of garbage makes
  // one each), and they only inform.
  bool informative = std::holds_alternative<IncomingConnectionError>(ev) || std::holds_alternative<ListenerError>(ev);
  if (informative && outbox.size() >= config.limits.max_pending_events) {
    events_dropped.bite(kLog, fmt::format("swarm events not yet taken ({})", config.limits.max_pending_events),
                        "dropped an event about a failed inbound connection or a listener error");
    return;
  }
  outbox.push_back(std::move(ev));
  if (!pumping) {
    pumping = true;
    asio::co_spawn(ex, pump(shared_from_this()), asio::detached);
  }
}

asio::awaitable<void> Swarm::Impl::pump([[maybe_unused]] std::shared_ptr<Impl> self) {
  while (!outbox.empty() && !stopped) {
    SwarmEvent ev = std::move(outbox.front());
    outbox.pop_front();
    co_await sink(std::move(ev));
  }
  pumping = false;
}

// ---- connections

void Swarm::Impl::add_connection(std::shared_ptr<MuxedConnection> mux, ConnectedPoint point, ConnectionId id,
                                 Clock::time_point started,
                                 std::optional<detail::ConnectionAccount::Ticket> ticket) {
  if (stopped) {
    mux->abort();
    return;
  }
  auto c = std::make_shared<Conn>(weak_from_this(), ex, std::move(mux), id, std::move(point));
  c->ticket = std::move(ticket);
  conns[id] = c;
  auto& list = by_peer[c->peer];
  list.push_back(c);
  if (c->point.is_dialer()) book.add(c->peer, c->point.remote_address());
  kLog.debug("connection {} to {} established ({})", id, c->peer, c->point);
  emit(ConnectionEstablished{c->peer, id, c->point, static_cast<uint32_t>(list.size()), Clock::now() - started});
  for (const auto& h : handlers) h->on_connection_established(c);
  asio::co_spawn(ex, connection_task(shared_from_this(), c), asio::detached);
  // Handlers start their streams from tasks of their own; give those a turn
  // before asking whether anyone needs the connection.
  asio::post(ex, [w = weak_from_this(), c] {
    if (auto s = w.lock()) s->schedule_idle_check(c);
  });
}

asio::awaitable<void> Swarm::Impl::connection_task([[maybe_unused]] std::shared_ptr<Impl> self,
                                                   std::shared_ptr<Conn> c) {
  for (;;) {
    auto s = co_await c->mux->accept_stream();
    if (!s) break;
    if (stopped) {
      (*s)->reset();
      break;
    }
    if (c->negotiating_in >= config.max_negotiating_inbound_streams) {
      kLog.debug("connection {}: too many inbound streams negotiating, resetting one", c->cid);
      (*s)->reset();
      continue;
    }
    if (!stream_allowed(*c, "inbound")) {
      (*s)->reset();
      continue;
    }
    ++c->negotiating_in;
    ++c->streams;
    asio::co_spawn(ex, negotiate_inbound(self, c, std::move(*s)), asio::detached);
  }
  // The connection is gone.
  c->closed = true;
  c->ticket.reset();
  c->room.notify();
  if (c->idle_timer) c->idle_timer->cancel();
  conns.erase(c->cid);
  uint32_t remaining = 0;
  if (auto it = by_peer.find(c->peer); it != by_peer.end()) {
    std::erase(it->second, c);
    remaining = static_cast<uint32_t>(it->second.size());
    if (it->second.empty()) by_peer.erase(it);
  }
  if (stopped) co_return;
  std::optional<base::Error> cause;
  if (!c->closed_by_us)
    if (const base::Error* why = c->mux->close_reason()) cause = *why;
  kLog.debug("connection {} to {} closed{}", c->cid, c->peer, cause ? ": " + cause->to_string() : "");
  for (const auto& h : handlers) h->on_connection_closed(c);
  emit(ConnectionClosed{c->peer, c->cid, c->point, remaining, std::move(cause)});
}

asio::awaitable<void> Swarm::Impl::negotiate_inbound([[maybe_unused]] std::shared_ptr<Impl> self,
                                                     std::shared_ptr<Conn> c, std::unique_ptr<Stream> s) {
  base::Result<std::string> chosen;
  {
    Stream& ref = *s;
    detail::Deadline d(ex, std::chrono::milliseconds(10'000), [&ref] { ref.reset(); });
    chosen = co_await multistream::select_inbound(ref, std::span<const std::string>(protocols));
  }
  --c->negotiating_in;
  // From here the stream counts as the SwarmStream made of it, or not at all.
  --c->streams;
  if (!chosen || stopped) {
    if (!chosen) kLog.debug("connection {}: inbound stream negotiation failed: {}", c->cid, chosen.error().to_string());
    s->reset();
    schedule_idle_check(c);
    co_return;
  }
  auto it = by_protocol.find(*chosen);
  if (it == by_protocol.end()) {  // cannot happen: we only offer what is registered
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

void Swarm::Impl::schedule_idle_check(const std::shared_ptr<Conn>& c) {
  if (c->closed || c->idle_check_scheduled || stopped) return;
  c->idle_check_scheduled = true;
  asio::post(ex, [w = weak_from_this(), c] {
    c->idle_check_scheduled = false;
    if (auto s = w.lock()) s->idle_check(c);
  });
}

bool Swarm::Impl::busy(const std::shared_ptr<Conn>& c) const {
  if (c->kept_streams > 0 || c->opening > 0 || c->negotiating_in > 0) return true;
  for (const auto& h : handlers)
    if (h->keep_alive(c)) return true;
  return false;
}

void Swarm::Impl::idle_check(const std::shared_ptr<Conn>& c) {
  if (c->closed || stopped) return;
  if (busy(c)) {
    if (c->idle_timer) c->idle_timer->cancel();
    c->idle_timer.reset();
    return;
  }
  if (config.idle_connection_timeout.count() == 0) {
    kLog.debug("connection {} to {} is idle, closing", c->cid, c->peer);
    close_connection(c);
    return;
  }
  if (c->idle_timer) return;  // already counting down
  c->idle_timer = std::make_unique<asio::steady_timer>(ex, config.idle_connection_timeout);
  c->idle_timer->async_wait([w = weak_from_this(), c](const boost::system::error_code& ec) {
    if (ec) return;
    auto s = w.lock();
    if (!s) return;
    c->idle_timer.reset();
    if (!c->closed && !s->busy(c)) s->close_connection(c);
  });
}

void Swarm::Impl::close_connection(const std::shared_ptr<Conn>& c) {
  if (c->closed || c->closed_by_us) return;
  c->closed_by_us = true;
  asio::co_spawn(
      ex, [mux = c->mux]() -> asio::awaitable<void> { co_await mux->close(); }, asio::detached);
}

// ---- limits

void Swarm::Impl::note_refusal(detail::ConnectionAccount::Refusal why, const Multiaddr& from) {
  using R = detail::ConnectionAccount::Refusal;
  const auto& l = config.limits;
  auto detail = fmt::format("refused a connection from {}", from);
  switch (why) {
    case R::inbound:
      inbound_refused.bite(kLog, fmt::format("inbound connections ({})", l.max_inbound), detail);
      break;
    case R::inbound_per_ip:
      per_ip_refused.bite(kLog, fmt::format("inbound connections per IP address ({})", l.max_inbound_per_ip), detail);
      break;
    case R::upgrading:
      upgrading_refused.bite(kLog, fmt::format("inbound connections upgrading at once ({})", l.max_upgrading), detail);
      break;
    case R::sockets:
      sockets_refused.bite(kLog, fmt::format("sockets of the swarm ({})", l.max_sockets), detail);
      break;
  }
}

size_t Swarm::Impl::peer_streams(const PeerId& peer) const {
  size_t n = 0;
  if (auto it = by_peer.find(peer); it != by_peer.end())
    for (const auto& c : it->second) n += c->streams + c->opening;
  return n;
}

bool Swarm::Impl::stream_allowed(const Conn& c, std::string_view direction) {
  const auto& l = config.limits;
  if (c.streams + c.opening >= l.max_streams_per_connection) {
    conn_streams_refused.bite(kLog, fmt::format("streams per connection ({})", l.max_streams_per_connection),
                              fmt::format("refused an {} stream on connection {} to {}", direction, c.cid, c.peer));
    return false;
  }
  if (peer_streams(c.peer) >= l.max_streams_per_peer) {
    peer_streams_refused.bite(kLog, fmt::format("streams per peer ({})", l.max_streams_per_peer),
                              fmt::format("refused an {} stream with {}", direction, c.peer));
    return false;
  }
  return true;
}

UpgradeOptions Swarm::Impl::upgrade_options(std::chrono::milliseconds timeout) const {
  UpgradeOptions o;
  o.timeout = timeout;
  // The multiplexer lets the streams the swarm allows through, and those
  // waiting for the swarm to take them, before it calls the remote a
  // protocol breaker.
  o.yamux.max_streams = config.limits.max_streams_per_connection + o.yamux.max_ack_backlog;
  // What Yamux keeps queued once a write has returned is outside the swarm's
  // count of bytes being written; it holds no more than the swarm allows.
  o.yamux.max_unwritten_bytes = std::min(o.yamux.max_unwritten_bytes, config.limits.max_queued_bytes_per_connection);
  return o;
}

// ---- dialling

std::shared_ptr<Conn> Swarm::Impl::live_connection(const PeerId& peer, bool dialled_only, bool direct_only) const {
  auto it = by_peer.find(peer);
  if (it == by_peer.end()) return nullptr;
  for (const auto& c : it->second)
    if (!c->is_closing() && (!dialled_only || c->point.is_dialer()) && (!direct_only || !c->point.is_relayed()))
      return c;
  return nullptr;
}

asio::awaitable<base::Result<std::shared_ptr<MuxedConnection>>> Swarm::Impl::dial_one(const Multiaddr& addr,
                                                                                      std::optional<PeerId> peer,
                                                                                      DialAttempt& at) {
  if (at.cancelled) co_return base::fail("cancelled");  // decided before this attempt got its turn
  if (auto* t = transport_for(addr)) {
    // No socket of ours: the transport runs over connections the swarm already counts.
    auto conn = co_await t->dial(addr, std::move(peer), config.upgrade_timeout);
    if (at.cancelled) {
      if (conn) (*conn)->abort();
      co_return base::fail("cancelled");
    }
    if (!conn) co_return base::fail("relayed dial failed", std::move(conn.error()));
    co_return conn;
  }
  auto quic_ep = quic::to_endpoint(addr);
  auto ep = tcp::to_endpoint(addr);
  if (!ep && !quic_ep) co_return base::fail("not a TCP or QUIC address");
  // A QUIC dial has a UDP socket of its own.
  auto ticket = account.take_socket();
  if (!ticket) {
    sockets_refused.bite(kLog, fmt::format("sockets of the swarm ({})", config.limits.max_sockets),
                         fmt::format("refused a dial to {}", addr));
    co_return base::fail(base::Error(fmt::format("the swarm has its maximum of {} sockets open",
                                                 config.limits.max_sockets))
                             .with_kind(Errc::limit));
  }
  at.socket = std::move(*ticket);
  if (quic_ep) {
    // The QUIC handshake is bounded by the same timeout as a TCP upgrade;
    // an attempt given up is abandoned at once, its socket closed.
    auto conn = co_await quic->dial(addr, std::move(peer), &at.abort, at.own_socket);
    if (at.cancelled) {
      if (conn) (*conn)->abort();
      co_return base::fail("cancelled");
    }
    co_return conn;
  }
  auto started = Clock::now();
  tcp::Socket socket(ex);
  boost::system::error_code ec;
  bool timed_out = false;
  {
    auto close_socket = [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    };
    at.abort = close_socket;
    detail::Deadline d(ex, config.upgrade_timeout, close_socket);
    std::tie(ec) = co_await socket.async_connect(*ep, asio::as_tuple(asio::use_awaitable));
    timed_out = d.fired();
    at.abort = nullptr;
  }
  if (at.cancelled) co_return base::fail("cancelled");
  if (timed_out) co_return base::fail(fmt::format("connect timed out after {} ms", config.upgrade_timeout.count()));
  if (ec) co_return base::fail("connect: " + ec.message());
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(config.upgrade_timeout - (Clock::now() - started));
  if (left.count() <= 0)
    co_return base::fail(fmt::format("connect timed out after {} ms", config.upgrade_timeout.count()));
  auto tcp_stream = std::make_unique<TcpStream>(std::move(socket));
  // The upgrade owns the stream until it returns, and nothing runs between
  // its return and the line after the co_await, so the pointer stays valid
  // for as long as `abort` can be called.
  TcpStream* raw = tcp_stream.get();
  at.abort = [raw] { raw->reset(); };
  auto upgrade_opts = upgrade_options(left);
  auto conn = co_await upgrade_outbound(std::move(tcp_stream), noise, std::move(peer), upgrade_opts);
  at.abort = nullptr;
  if (!conn) {
    if (at.cancelled) co_return base::fail("cancelled");
    co_return base::fail("upgrade failed", std::move(conn.error()));
  }
  co_return std::move(*conn);
}

asio::awaitable<base::Result<std::vector<Multiaddr>>> Swarm::Impl::resolve_name(const Multiaddr& addr,
                                                                                 DialAttempt& at) {
  if (at.cancelled) co_return base::fail("cancelled");
  // A lookup cannot be stopped midway, so the dial waits on a timer that
  // the lookup, the dial timeout or a cancel ends; a lookup that finishes
  // after we gave up on it keeps its state alive until then.
  struct Lookup {
    explicit Lookup(const asio::any_io_executor& ex) : done(ex) {}
    asio::steady_timer done;
    std::optional<base::Result<std::vector<Multiaddr>>> result;
  };
  auto lookup = std::make_shared<Lookup>(ex);
  lookup->done.expires_after(config.upgrade_timeout);
  asio::co_spawn(
      ex,
      [lookup, r = resolver, addr]() -> asio::awaitable<void> {
        auto result = co_await dns_address::resolve(r, addr);
        lookup->result = std::move(result);
        lookup->done.cancel();
      },
      asio::detached);
  // A name that resolves locally may have finished already (co_spawn
  // starts the lookup at once when we run on its executor).
  if (!lookup->result) {
    at.abort = [lookup] { lookup->done.cancel(); };
    co_await lookup->done.async_wait(asio::as_tuple(asio::use_awaitable));
    at.abort = nullptr;
  }
  if (at.cancelled) co_return base::fail("cancelled");
  if (!lookup->result)
    co_return base::fail(base::Error(fmt::format("resolving {} timed out after {} ms", addr, config.upgrade_timeout.count()))
                             .with_kind(Errc::timeout));
  co_return std::move(*lookup->result);
}

void Swarm::Impl::settle(PendingDial& d) {
  if (d.done) return;
  d.done = true;
  pending_dials.erase(d.id);
  if (d.peer)
    if (auto it = dialing.find(*d.peer); it != dialing.end() && it->second.get() == &d) dialing.erase(it);
  // Attempts remove themselves from the list as they end.
  auto running = d.attempts;
  for (const auto& at : running) at->cancel();
  d.wake.cancel();
}

asio::awaitable<void> Swarm::Impl::attempt_task([[maybe_unused]] std::shared_ptr<Impl> self,
                                                std::shared_ptr<PendingDial> d, std::shared_ptr<DialAttempt> at) {
  if (dns_address::is_named(at->addr)) {
    auto resolved = co_await resolve_name(at->addr, *at);
    --d->running;
    std::erase(d->attempts, at);
    if (stopped || d->done) co_return;
    if (!resolved) {
      auto text = resolved.error().to_string();
      kLog.debug("dial {}: {} failed: {}", d->id, at->addr, text);
      d->failures.push_back(fmt::format("{}: {}", at->addr, text));
    } else {
      // The name's addresses are tried next, in the resolver's order, each
      // as an address of its own (a /dnsaddr entry may be a name again);
      // ones the dial already has, and ones no transport here speaks, are
      // left out.
      kLog.debug("dial {}: {} resolved to {} address(es)", d->id, at->addr, resolved->size());
      std::vector<Multiaddr> fresh;
      for (auto& a : *resolved)
        if ((transport_for(a) || dialable_address(a)) && std::none_of(d->addrs.begin(), d->addrs.end(),
                         [&a](const Multiaddr& x) { return x.without_peer_id() == a.without_peer_id(); }))
          fresh.push_back(std::move(a));
      d->addrs.insert(d->addrs.begin() + static_cast<std::ptrdiff_t>(d->next), std::make_move_iterator(fresh.begin()),
                      std::make_move_iterator(fresh.end()));
    }
    d->next_start = Clock::now();
    d->wake.cancel();
    co_return;
  }
  std::optional<PeerId> expected = d->peer;
  if (!expected) expected = at->addr.peer_id();
  auto r = co_await dial_one(at->addr, std::move(expected), *at);
  auto ticket = std::exchange(at->socket, std::nullopt);
  if (!r) ticket.reset();
  --d->running;
  std::erase(d->attempts, at);
  if (stopped) {
    if (r) (*r)->abort();
    co_return;
  }
  if (d->done) {
    // Another address won (or the peer is reached otherwise): a session that
    // completed anyway is closed with a yamux GoAway, not dropped.
    if (r) {
      kLog.debug("dial {}: {} completed after the dial was decided, closing it", d->id, at->addr);
      asio::co_spawn(
          ex, [mux = std::move(*r)]() -> asio::awaitable<void> { co_await mux->close(); }, asio::detached);
    }
    co_return;
  }
  if (r) {
    settle(*d);
    add_connection(std::move(*r), ConnectedPoint{DialerEndpoint{at->addr}}, d->id, d->started, std::move(ticket));
    co_return;
  }
  auto text = r.error().to_string();
  kLog.debug("dial {}: {} failed: {}", d->id, at->addr, text);
  d->failures.push_back(fmt::format("{}: {}", at->addr, text));
  if (r.error().root_kind() == Errc::peer_mismatch && !d->wrong_peer) d->wrong_peer = d->failures.back();
  // A failed address frees its place at once; the next one need not wait
  // for the stagger.
  d->next_start = Clock::now();
  d->wake.cancel();
}

asio::awaitable<void> Swarm::Impl::dial_task(std::shared_ptr<Impl> self, std::shared_ptr<PendingDial> d) {
  const size_t concurrency = std::max<size_t>(config.dial_concurrency, 1);
  for (;;) {
    if (d->done || stopped) co_return;
    // Once the peer is reached by another connection (it dialled us at the
    // same moment) no further address is tried; attempts already under way
    // finish, so that a connection the remote already counts as up is not
    // cut from under it.
    bool reached = d->peer && live_connection(*d->peer, !d->inbound_will_do, !d->relayed_will_do);
    bool more = !reached && d->next < d->addrs.size();
    bool room = d->running < concurrency;
    if (more && room && Clock::now() >= d->next_start) {
      auto at = std::make_shared<DialAttempt>(d->addrs[d->next++]);
      d->attempts.push_back(at);
      ++d->running;
      d->next_start = Clock::now() + config.dial_stagger;
      asio::co_spawn(ex, attempt_task(self, d, at), asio::detached);
      continue;
    }
    if (!more && d->running == 0) break;
    d->wake.expires_at(more && room ? d->next_start : Clock::time_point::max());
    co_await d->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  settle(*d);
  if (d->peer && live_connection(*d->peer, !d->inbound_will_do, !d->relayed_will_do)) {
    kLog.debug("dial {}: {} is connected through another connection; no error to report", d->id, *d->peer);
    co_return;
  }
  fail_dial(*d);
}

void Swarm::Impl::fail_dial(PendingDial& d) {
  DialError err;
  // One address (a host name counts as one, whatever it resolved to).
  if (d.requested.size() == 1 && d.wrong_peer) {
    err.kind = DialError::Kind::WrongPeerId;
    err.message = fmt::format("The peer id at the dialled address is not the expected one: {}", *d.wrong_peer);
  } else {
    err.kind = DialError::Kind::Transport;
    std::string list;
    for (const auto& f : d.failures) list += (list.empty() ? "" : ", ") + ("(" + f + ")");
    err.message = fmt::format("Failed to negotiate transport protocol(s): [{}]", list);
  }
  kLog.debug("dial {} failed: {}", d.id, err.message);
  for (const auto& h : handlers) h->on_dial_failure(d.peer, err);
  emit(OutgoingConnectionError{d.peer, d.id, std::move(err)});
}

// ---- listening

asio::awaitable<void> Swarm::Impl::accept_loop([[maybe_unused]] std::shared_ptr<Impl> self, ListenerId id,
                                               std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
  std::optional<base::Error> reason;
  // Accept fails in bursts (out of file descriptors, mostly): the first
  // failure of a burst is told, the listener backs off, doubling its pause
  // up to a second, and says when it accepts again.
  constexpr std::chrono::milliseconds kFirstPause{10}, kLongestPause{1000};
  std::chrono::milliseconds pause = kFirstPause;
  uint64_t failures = 0;
  asio::steady_timer backoff(ex);
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (stopped || !acceptor->is_open()) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      if (failures++ == 0) {
        kLog.warn("listener {} cannot accept: {}; backing off until it can", id.value, ec.message());
        emit(ListenerError{id, base::Error("accept: " + ec.message())});
      }
      backoff.expires_after(pause);
      co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
      pause = std::min(pause * 2, kLongestPause);
      continue;
    }
    if (failures > 0) {
      kLog.warn("listener {} accepts again after {} failed accept(s)", id.value, failures);
      failures = 0;
      pause = kFirstPause;
    }
    boost::system::error_code ep_ec;
    auto remote = socket.remote_endpoint(ep_ec);
    if (ep_ec) continue;  // gone before we looked
    auto ticket = account.admit_inbound(remote.address());
    if (!ticket) {
      note_refusal(ticket.error(), tcp::to_multiaddr(remote));
      // A reset rather than a close: the socket is gone at once, with no
      // TIME_WAIT kept on our side for a peer we refused.
      socket.set_option(asio::socket_base::linger(true, 0), ep_ec);
      socket.close(ep_ec);
      continue;
    }
    asio::co_spawn(ex, upgrade_inbound_task(self, std::move(socket), std::move(*ticket)), asio::detached);
  }
  listener_closed(id, std::move(reason));
}

// QUIC connections arrive authenticated: the listener ran the handshake.
asio::awaitable<void> Swarm::Impl::quic_accept_loop([[maybe_unused]] std::shared_ptr<Impl> self, ListenerId id,
                                                    std::shared_ptr<QuicListener> listener) {
  for (;;) {
    auto started = Clock::now();
    auto conn = co_await listener->accept();
    if (stopped) {
      if (conn) (*conn)->abort();
      co_return;
    }
    if (!conn) break;
    // The inbound limits hold for QUIC as for TCP; handshakes in progress
    // are bounded by the listener itself (`max_upgrading` of them).
    auto remote = quic::to_endpoint((*conn)->remote_addr());
    auto ticket = account.admit_inbound(remote->address());
    if (!ticket) {
      note_refusal(ticket.error(), (*conn)->remote_addr());
      (*conn)->abort();
      continue;
    }
    ticket->upgraded();
    auto point = ConnectedPoint{ListenerEndpoint{(*conn)->local_addr(), (*conn)->remote_addr()}};
    add_connection(std::move(*conn), std::move(point), new_connection_id(), started, std::move(*ticket));
  }
  listener_closed(id, std::nullopt);
}

// A registered transport's listener: its connections are admitted as the
// socket listeners' are, its addresses come and go as it says.
asio::awaitable<void> Swarm::Impl::transport_accept_loop([[maybe_unused]] std::shared_ptr<Impl> self, ListenerId id,
                                                         std::shared_ptr<TransportListener> listener) {
  std::optional<base::Error> reason;
  for (;;) {
    auto started = Clock::now();
    auto ev = co_await listener->next();
    if (stopped) {
      if (ev)
        if (auto* a = std::get_if<TransportListenerEvent::Accepted>(&ev->value)) a->connection->abort();
      co_return;
    }
    if (!ev) {
      if (ev.error().kind() != Errc::closed) reason = std::move(ev.error());
      break;
    }
    auto it = listeners.find(id);
    if (auto* a = std::get_if<TransportListenerEvent::Accepted>(&ev->value)) {
      auto& conn = a->connection;
      // A relayed connection counts as an inbound connection like any
      // other (the relay's address stands for the remote's), so a relay
      // cannot carry more peers to us than our own listeners would take.
      auto ip = tcp::first_ip(conn->remote_addr()).value_or(asio::ip::address(asio::ip::address_v6::any()));
      auto ticket = account.admit_inbound(ip);
      if (!ticket) {
        note_refusal(ticket.error(), conn->remote_addr());
        conn->abort();
        continue;
      }
      ticket->upgraded();
      auto point = ConnectedPoint{ListenerEndpoint{conn->local_addr(), conn->remote_addr()}};
      add_connection(std::move(conn), std::move(point), new_connection_id(), started, std::move(*ticket));
    } else if (auto* n = std::get_if<TransportListenerEvent::NewAddress>(&ev->value)) {
      if (it == listeners.end()) continue;
      auto& addrs = it->second.addrs;
      if (std::find(addrs.begin(), addrs.end(), n->address) != addrs.end()) continue;
      addrs.push_back(n->address);
      kLog.debug("listening on {}", n->address);
      emit(NewListenAddr{id, n->address});
      listen_addrs_changed();
    } else if (auto* x = std::get_if<TransportListenerEvent::AddressExpired>(&ev->value)) {
      if (it == listeners.end()) continue;
      auto& addrs = it->second.addrs;
      auto pos = std::find(addrs.begin(), addrs.end(), x->address);
      if (pos == addrs.end()) continue;
      addrs.erase(pos);
      emit(ExpiredListenAddr{id, x->address});
      listen_addrs_changed();
    }
  }
  listener_closed(id, std::move(reason));
}

void Swarm::Impl::add_listener(ListenerId id, Listener l) {
  for (const auto& a : l.addrs) {
    kLog.debug("listening on {}", a);
    emit(NewListenAddr{id, a});
  }
  listeners[id] = std::move(l);
  listen_addrs_changed();
}

void Swarm::Impl::listener_closed(ListenerId id, std::optional<base::Error> reason) {
  auto it = listeners.find(id);
  std::vector<Multiaddr> addrs;
  if (it != listeners.end()) {
    addrs = std::move(it->second.addrs);
    listeners.erase(it);
  }
  if (stopped) return;
  for (const auto& a : addrs) emit(ExpiredListenAddr{id, a});
  emit(ListenerClosed{id, std::move(addrs), std::move(reason)});
  listen_addrs_changed();
}

asio::awaitable<void> Swarm::Impl::upgrade_inbound_task([[maybe_unused]] std::shared_ptr<Impl> self,
                                                        tcp::Socket socket,
                                                        detail::ConnectionAccount::Ticket ticket) {
  auto started = Clock::now();
  boost::system::error_code ec;
  auto local_ep = socket.local_endpoint(ec);
  auto remote_ep = socket.remote_endpoint(ec);
  if (ec) co_return;  // gone before we looked
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  auto local = tcp::to_multiaddr(local_ep);
  auto remote = tcp::to_multiaddr(remote_ep);
  auto id = new_connection_id();
  auto tcp_stream = std::make_unique<TcpStream>(std::move(socket));
  auto conn = co_await upgrade_inbound(std::move(tcp_stream), noise, upgrade_options(config.upgrade_timeout));
  ticket.upgraded();
  if (stopped) {
    if (conn) (*conn)->abort();
    co_return;
  }
  if (!conn) {
    kLog.debug("incoming connection from {} failed: {}", remote, conn.error().to_string());
    emit(IncomingConnectionError{id, local, remote, std::move(conn.error())});
    co_return;
  }
  add_connection(std::move(*conn), ConnectedPoint{ListenerEndpoint{local, remote}}, id, started, std::move(ticket));
}

void Swarm::Impl::listen_addrs_changed() {
  asio::post(ex, [w = weak_from_this()] {
    auto s = w.lock();
    if (!s || s->stopped) return;
    for (const auto& h : s->handlers) h->on_listen_addrs_changed();
  });
}

// ---- Swarm

Swarm::Swarm(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<Swarm>> Swarm::create(asio::any_io_executor ex, Keypair keypair, SwarmConfig config,
                                                   EventSink<SwarmEvent> sink) {
  auto noise = NoiseConfig::create(keypair);
  if (!noise) return base::fail("cannot create the Noise configuration", std::move(noise.error()));
  QuicConfig quic_config;
  quic_config.handshake_timeout = config.upgrade_timeout;
  quic_config.max_pending_handshakes = config.limits.max_upgrading;
  quic_config.max_streams = config.limits.max_streams_per_connection;
  auto quic = QuicTransport::create(ex, keypair, quic_config);
  if (!quic) return std::unexpected(quic.error());
  auto impl = std::make_shared<Impl>(std::move(ex), std::move(keypair), std::move(*noise), std::move(*quic), config,
                                     std::move(sink));
  return std::unique_ptr<Swarm>(new Swarm(std::move(impl)));
}

Swarm::~Swarm() { shutdown(); }

const PeerId& Swarm::local_peer_id() const { return impl_->local_peer; }
const Keypair& Swarm::keypair() const { return impl_->keypair; }
const asio::any_io_executor& Swarm::executor() const { return impl_->ex; }
const SwarmConfig& Swarm::config() const { return impl_->config; }
AddressBook& Swarm::address_book() { return impl_->book; }
const AddressBook& Swarm::address_book() const { return impl_->book; }
const LimitCounters& Swarm::limit_counters() const { return impl_->counters; }

void Swarm::add_handler(std::shared_ptr<ProtocolHandler> handler) {
  for (auto& p : handler->protocols()) {
    if (impl_->by_protocol.contains(p)) {
      kLog.warn("protocol {} registered twice; the first handler keeps it", p);
      continue;
    }
    impl_->by_protocol.emplace(p, handler.get());
    impl_->protocols.push_back(p);
  }
  impl_->handlers.push_back(handler);
  handler->on_registered(*this);
}

std::vector<std::string> Swarm::supported_protocols() const { return impl_->protocols; }

void Swarm::add_transport(std::shared_ptr<Transport> transport) { impl_->transports.push_back(std::move(transport)); }

base::Result<ListenerId> Swarm::listen_on(const Multiaddr& addr) {
  if (auto* t = impl_->transport_for(addr)) {
    auto listener = t->listen(addr);
    if (!listener) return std::unexpected(std::move(listener.error()));
    ListenerId id{impl_->next_id++};
    Listener l;
    l.other = *listener;
    impl_->add_listener(id, std::move(l));
    asio::co_spawn(impl_->ex, impl_->transport_accept_loop(impl_, id, std::move(*listener)), asio::detached);
    return id;
  }
  if (quic::to_endpoint(addr)) {
    auto listener = impl_->quic->listen(addr);
    if (!listener) return std::unexpected(listener.error());
    std::shared_ptr<QuicListener> shared = std::move(*listener);
    ListenerId id{impl_->next_id++};
    // The addresses of a wildcard socket are those TCP would have, on UDP.
    std::vector<Multiaddr> addrs;
    auto bound = shared->local_endpoint();
    for (const auto& a : tcp::expand_unspecified(tcp::Endpoint(bound.address(), bound.port()))) {
      auto ep = tcp::to_endpoint(a);
      addrs.push_back(quic::to_multiaddr(quic::Udp::endpoint(ep->address(), ep->port())));
    }
    impl_->add_listener(id, Listener{nullptr, shared, nullptr, addrs});
    asio::co_spawn(impl_->ex, impl_->quic_accept_loop(impl_, id, shared), asio::detached);
    return id;
  }
  auto ep = tcp::to_endpoint(addr);
  if (!ep)
    return std::unexpected(base::Error(fmt::format("unsupported listen address {}", addr)).with_kind(Errc::unsupported));
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(impl_->ex);
  boost::system::error_code ec;
  acceptor->open(ep->protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && ep->address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor->bind(*ep, ec);
  if (!ec) acceptor->listen(impl_->config.listen_backlog, ec);
  if (ec) return base::fail(fmt::format("failed to listen on {}: {}", addr, ec.message()));
  auto bound = acceptor->local_endpoint(ec);
  if (ec) return base::fail(fmt::format("failed to listen on {}: {}", addr, ec.message()));
  ListenerId id{impl_->next_id++};
  auto addrs = tcp::expand_unspecified(bound);
  impl_->add_listener(id, Listener{acceptor, nullptr, nullptr, addrs});
  asio::co_spawn(impl_->ex, impl_->accept_loop(impl_, id, acceptor), asio::detached);
  return id;
}

bool Swarm::remove_listener(ListenerId id) {
  auto it = impl_->listeners.find(id);
  if (it == impl_->listeners.end()) return false;
  it->second.close();
  return true;
}

std::vector<Multiaddr> Swarm::listen_addresses() const {
  std::vector<Multiaddr> out;
  for (const auto& [id, l] : impl_->listeners) out.insert(out.end(), l.addrs.begin(), l.addrs.end());
  for (const auto& a : impl_->external)
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  return out;
}

void Swarm::add_external_address(Multiaddr addr) {
  if (std::find(impl_->external.begin(), impl_->external.end(), addr) != impl_->external.end()) return;
  impl_->external.push_back(std::move(addr));
  impl_->listen_addrs_changed();
}

namespace {

// The peer every address names with its trailing /p2p/, when they all name the same one.
std::optional<PeerId> common_peer(const std::vector<Multiaddr>& addrs) {
  std::optional<PeerId> peer;
  for (const auto& a : addrs) {
    auto p = a.peer_id();
    if (!p || (peer && *peer != *p)) return std::nullopt;
    peer = std::move(p);
  }
  return peer;
}

}  // namespace

std::expected<ConnectionId, DialError> Swarm::dial(DialOpts opts) {
  auto& s = *impl_;
  auto refuse = [](DialError::Kind k, std::string m) { return std::unexpected(DialError{k, std::move(m)}); };
  if (s.stopped) return refuse(DialError::Kind::Aborted, "The swarm is shut down");
  if (!opts.peer_id && opts.addresses.empty()) return refuse(DialError::Kind::NoAddresses, "No address to dial");
  for (const auto& a : opts.addresses)
    if (auto p = a.peer_id(); p && *p == s.local_peer) return refuse(DialError::Kind::LocalPeerId, "Dial to the local peer id");
  const bool by_id = opts.peer_id.has_value();
  std::optional<PeerId> peer = by_id ? opts.peer_id : common_peer(opts.addresses);
  if (peer && *peer == s.local_peer) return refuse(DialError::Kind::LocalPeerId, "Dial to the local peer id");
  // A dial to direct addresses wants a direct connection, whatever relayed
  // one there is already.
  const bool direct_only = !by_id && std::none_of(opts.addresses.begin(), opts.addresses.end(), [](const Multiaddr& a) {
    return a.has(Protocol::p2p_circuit);
  });

  // One connection per peer from our side: a peer we are connected to is not
  // dialled again. A dial by address alone still dials when the only
  // connection is one the peer made: whoever names an address wants to reach
  // the peer there (whether it is reachable at that address is the point of
  // dialling it), which the peer's own connection does not tell.
  if (peer)
    if (auto c = s.live_connection(*peer, !by_id, direct_only)) {
      kLog.debug("dial: {} is already connected (connection {})", *peer, c->cid);
      return c->cid;
    }

  std::vector<Multiaddr> addrs = std::move(opts.addresses);
  if (by_id) {
    auto known = s.book.addresses(*peer);
    for (const auto& h : s.handlers) {
      auto more = h->addresses_of_peer(*peer);
      known.insert(known.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    for (auto& a : known) {
      auto same = [&a](const Multiaddr& x) { return x.without_peer_id() == a.without_peer_id(); };
      if (std::none_of(addrs.begin(), addrs.end(), same)) addrs.push_back(std::move(a));
    }
  }
  // Registered transports (the relay's circuits) first, then our own.
  std::vector<Multiaddr> dialable;
  for (const auto& a : addrs)
    if (s.transport_for(a) || dialable_address(a)) dialable.push_back(a);

  // A dial already on its way to that peer (or to exactly these addresses)
  // is joined: the caller gets its id, and with it the same outcome event.
  std::shared_ptr<PendingDial> joined;
  if (peer) {
    if (auto it = s.dialing.find(*peer); it != s.dialing.end()) joined = it->second;
  } else {
    for (const auto& [id, d] : s.pending_dials)
      if (!d->peer && d->requested == dialable) joined = d;
  }
  if (joined) {
    joined->inbound_will_do = joined->inbound_will_do || by_id;
    joined->relayed_will_do = joined->relayed_will_do || !direct_only;
    bool added = false;
    for (auto& a : dialable)
      if (std::none_of(joined->addrs.begin(), joined->addrs.end(),
                       [&a](const Multiaddr& x) { return x.without_peer_id() == a.without_peer_id(); })) {
        joined->requested.push_back(a);
        joined->addrs.push_back(std::move(a));
        added = true;
      }
    if (added) joined->wake.cancel();
    kLog.debug("dial: joining dial {}", joined->id);
    return joined->id;
  }

  if (addrs.empty()) return refuse(DialError::Kind::NoAddresses, fmt::format("No known address for peer {}", *peer));
  if (dialable.empty()) {
    auto msg = fmt::format("Unsupported address: {}", addrs.front());
    for (const auto& h : s.handlers) h->on_dial_failure(peer, DialError{DialError::Kind::Transport, msg});
    return refuse(DialError::Kind::Transport, std::move(msg));
  }
  auto id = s.new_connection_id();
  auto d = std::make_shared<PendingDial>(s.ex, id, peer, std::move(dialable));
  d->inbound_will_do = by_id;
  d->relayed_will_do = !direct_only;
  s.pending_dials[id] = d;
  if (peer) s.dialing[*peer] = d;
  s.emit(Dialing{peer, id});
  asio::co_spawn(s.ex, s.dial_task(impl_, d), asio::detached);
  return id;
}

asio::awaitable<base::Status> Swarm::dial_back(Multiaddr addr, PeerId peer) {
  // The frame holds the state, not the swarm: the swarm may go while we wait.
  auto impl = impl_;
  if (impl->stopped) co_return base::fail(base::Error("The swarm is shut down").with_kind(Errc::closed));
  DialAttempt attempt(addr);
  // Not from our listening socket: the peer's NAT lets in what comes from
  // there (we talk to it from there), and the check would pass for a peer
  // nobody else can reach.
  attempt.own_socket = true;
  auto conn = co_await impl->dial_one(addr, std::move(peer), attempt);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  kLog.debug("dial-back to {} reached {}", addr, (*conn)->remote_peer());
  // A yamux GoAway (or a QUIC close), so the remote sees a clean end.
  co_await (*conn)->close();
  co_return base::Status{};
}

bool Swarm::is_connected(const PeerId& peer) const { return impl_->by_peer.contains(peer); }
size_t Swarm::num_connected_peers() const { return impl_->by_peer.size(); }

std::vector<PeerId> Swarm::connected_peers() const {
  std::vector<PeerId> out;
  for (const auto& [p, list] : impl_->by_peer) out.push_back(p);
  return out;
}

std::vector<ConnectionPtr> Swarm::connections_to(const PeerId& peer) const {
  auto it = impl_->by_peer.find(peer);
  if (it == impl_->by_peer.end()) return {};
  std::vector<ConnectionPtr> out;
  for (const auto& c : it->second)
    if (!c->closed) out.push_back(c);
  return out;
}

bool Swarm::disconnect(const PeerId& peer) {
  auto it = impl_->by_peer.find(peer);
  if (it == impl_->by_peer.end()) return false;
  for (const auto& c : it->second) impl_->close_connection(c);
  return true;
}

void Swarm::shutdown() {
  auto& s = *impl_;
  if (s.stopped) return;
  s.stopped = true;
  for (auto& [id, l] : s.listeners) l.close();
  for (auto& [id, c] : s.conns) {
    c->closed = true;
    c->mux->abort();
  }
  // Dials in flight stop now rather than at their timeouts.
  auto dials = std::move(s.pending_dials);
  s.pending_dials.clear();
  s.dialing.clear();
  for (auto& [id, d] : dials) {
    d->done = true;
    auto running = d->attempts;
    for (const auto& at : running) at->cancel();
    d->wake.cancel();
  }
  s.handlers.clear();
  s.transports.clear();
  s.by_protocol.clear();
  s.outbox.clear();
}

}  // namespace p2p
