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
#include <unordered_set>

#include "base/log.hpp"
#include "deadline.hpp"
#include "p2p/connection.hpp"
#include "p2p/multistream.hpp"
#include "p2p/noise.hpp"
#include "p2p/tcp_stream.hpp"
#include "p2p/upgrade.hpp"
#include "tcp.hpp"

namespace p2p {

namespace {
inline const base::Logger kLog{"libp2p"};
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

struct Listener {
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
  std::vector<Multiaddr> addrs;
};

}  // namespace

struct Swarm::Impl : std::enable_shared_from_this<Swarm::Impl> {
  Impl(asio::any_io_executor e, Keypair kp, NoiseConfig n, SwarmConfig c, EventSink<SwarmEvent> s)
      : ex(std::move(e)),
        keypair(std::move(kp)),
        local_peer(PeerId::from_public_key(keypair.public_key())),
        noise(std::move(n)),
        config(c),
        sink(std::move(s)),
        book(c.max_known_peers) {}

  asio::any_io_executor ex;
  Keypair keypair;
  PeerId local_peer;
  NoiseConfig noise;
  SwarmConfig config;
  EventSink<SwarmEvent> sink;
  AddressBook book;
  bool stopped = false;

  std::vector<std::shared_ptr<ProtocolHandler>> handlers;
  std::vector<std::string> protocols;
  std::unordered_map<std::string, ProtocolHandler*> by_protocol;

  std::map<ListenerId, Listener> listeners;
  std::vector<Multiaddr> external;
  std::map<ConnectionId, std::shared_ptr<Conn>> conns;
  std::unordered_map<PeerId, std::vector<std::shared_ptr<Conn>>> by_peer;
  std::unordered_set<PeerId> dialing;
  uint64_t next_id = 1;

  // Swarm events go out in order through one pump task.
  std::deque<SwarmEvent> outbox;
  bool pumping = false;

  void emit(SwarmEvent ev);
  asio::awaitable<void> pump(std::shared_ptr<Impl> self);

  ConnectionId new_connection_id() { return ConnectionId{next_id++}; }

  void add_connection(std::shared_ptr<MuxedConnection> mux, ConnectedPoint point, ConnectionId id,
                      Clock::time_point started);
  asio::awaitable<void> connection_task(std::shared_ptr<Impl> self, std::shared_ptr<Conn> c);
  asio::awaitable<void> negotiate_inbound(std::shared_ptr<Impl> self, std::shared_ptr<Conn> c,
                                          std::unique_ptr<Stream> s);
  void schedule_idle_check(const std::shared_ptr<Conn>& c);
  void idle_check(const std::shared_ptr<Conn>& c);
  bool busy(const std::shared_ptr<Conn>& c) const;
  void close_connection(const std::shared_ptr<Conn>& c);

  asio::awaitable<void> dial_task(std::shared_ptr<Impl> self, ConnectionId id, std::optional<PeerId> peer,
                                  std::vector<Multiaddr> addrs);
  asio::awaitable<base::Result<std::shared_ptr<MuxedConnection>>> dial_one(const Multiaddr& addr,
                                                                           std::optional<PeerId> peer);
  asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self, ListenerId id,
                                    std::shared_ptr<asio::ip::tcp::acceptor> acceptor);
  asio::awaitable<void> upgrade_inbound_task(std::shared_ptr<Impl> self, tcp::Socket socket);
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
  bool idle_check_scheduled = false;
  size_t kept_streams = 0;
  size_t opening = 0;
  size_t negotiating_in = 0;
  std::unique_ptr<asio::steady_timer> idle_timer;

  Conn(std::weak_ptr<Swarm::Impl> s, asio::any_io_executor e, std::shared_ptr<MuxedConnection> m, ConnectionId id,
       ConnectedPoint p)
      : swarm(std::move(s)),
        ex(std::move(e)),
        mux(std::move(m)),
        cid(id),
        peer(mux->remote_peer()),
        point(std::move(p)) {}

  ConnectionId id() const override { return cid; }
  const PeerId& peer_id() const override { return peer; }
  const ConnectedPoint& endpoint() const override { return point; }
  bool is_closed() const override { return closed || !mux->is_open(); }

  asio::awaitable<base::Result<NegotiatedStream>> open_stream(std::vector<std::string> protocols,
                                                              StreamOptions options) override;
  void keep_alive_changed() override {
    if (auto s = swarm.lock()) s->schedule_idle_check(shared_from_this());
  }
  void close() override {
    if (auto s = swarm.lock()) s->close_connection(shared_from_this());
  }
};

// A negotiated stream: counts towards its connection's keep-alive while it lives.
class SwarmStream final : public Stream {
 public:
  SwarmStream(std::shared_ptr<Conn> conn, std::unique_ptr<Stream> inner, bool keeps)
      : conn_(std::move(conn)), inner_(std::move(inner)), keeps_(keeps) {
    if (keeps_) ++conn_->kept_streams;
  }
  ~SwarmStream() override {
    inner_.reset();
    if (keeps_) {
      --conn_->kept_streams;
      conn_->keep_alive_changed();
    }
  }
  asio::awaitable<base::Result<size_t>> read_some(std::span<uint8_t> buf) override { return inner_->read_some(buf); }
  asio::awaitable<base::Status> write_all(std::span<const uint8_t> data) override { return inner_->write_all(data); }
  asio::awaitable<base::Status> close_write() override { return inner_->close_write(); }
  void reset() override { inner_->reset(); }

 private:
  std::shared_ptr<Conn> conn_;
  std::unique_ptr<Stream> inner_;
  bool keeps_;
};

asio::awaitable<base::Result<NegotiatedStream>> Conn::open_stream(std::vector<std::string> protocols,
                                                                  StreamOptions options) {
  auto self = shared_from_this();
  if (is_closed()) co_return std::unexpected(base::Error("connection closed").with_kind("closed"));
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
    auto kind = is_closed() ? "closed" : "io";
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
    if (timed_out) co_return std::unexpected(base::Error("protocol negotiation timed out").with_kind("timeout"));
    if (chosen.error().root_kind() == "unsupported")
      co_return std::unexpected(base::Error("remote supports none of the protocols", std::move(chosen.error()))
                                    .with_kind("unsupported_protocol"));
    auto kind = is_closed() ? "closed" : "io";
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
                                 Clock::time_point started) {
  if (stopped) {
    mux->abort();
    return;
  }
  auto c = std::make_shared<Conn>(weak_from_this(), ex, std::move(mux), id, std::move(point));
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
    ++c->negotiating_in;
    asio::co_spawn(ex, negotiate_inbound(self, c, std::move(*s)), asio::detached);
  }
  // The connection is gone.
  c->closed = true;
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

// ---- dialling

asio::awaitable<base::Result<std::shared_ptr<MuxedConnection>>> Swarm::Impl::dial_one(const Multiaddr& addr,
                                                                                      std::optional<PeerId> peer) {
  auto ep = tcp::to_endpoint(addr);
  if (!ep) co_return base::fail("not a TCP address");
  auto started = Clock::now();
  tcp::Socket socket(ex);
  boost::system::error_code ec;
  bool timed_out = false;
  {
    detail::Deadline d(ex, config.upgrade_timeout, [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    std::tie(ec) = co_await socket.async_connect(*ep, asio::as_tuple(asio::use_awaitable));
    timed_out = d.fired();
  }
  if (timed_out) co_return base::fail("connect timed out");
  if (ec) co_return base::fail("connect: " + ec.message());
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  auto local = tcp::to_multiaddr(socket.local_endpoint(ec));
  auto remote = tcp::to_multiaddr(*ep);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(config.upgrade_timeout - (Clock::now() - started));
  if (left.count() <= 0) co_return base::fail("connect timed out");
  (void)local;
  (void)remote;
  auto tcp_stream = std::make_unique<TcpStream>(std::move(socket));
  UpgradeOptions upgrade_opts;
  upgrade_opts.timeout = left;
  auto conn = co_await upgrade_outbound(std::move(tcp_stream), noise, std::move(peer), upgrade_opts);
  if (!conn) co_return base::fail("upgrade failed", std::move(conn.error()));
  co_return std::move(*conn);
}

asio::awaitable<void> Swarm::Impl::dial_task([[maybe_unused]] std::shared_ptr<Impl> self, ConnectionId id,
                                             std::optional<PeerId> peer, std::vector<Multiaddr> addrs) {
  auto started = Clock::now();
  std::vector<std::string> failures;
  bool wrong_peer = false;
  for (const auto& a : addrs) {
    if (stopped) break;
    std::optional<PeerId> expected = peer;
    if (!expected) expected = a.peer_id();
    auto r = co_await dial_one(a, expected);
    if (stopped) {
      if (r) (*r)->abort();
      break;
    }
    if (r) {
      if (peer) dialing.erase(*peer);
      add_connection(std::move(*r), ConnectedPoint{DialerEndpoint{a}}, id, started);
      co_return;
    }
    if (r.error().to_string().find("peer id") != std::string::npos) wrong_peer = true;
    failures.push_back(fmt::format("{}: {}", a, r.error().to_string()));
  }
  if (peer) dialing.erase(*peer);
  if (stopped) co_return;
  DialError err;
  if (addrs.size() == 1 && wrong_peer) {
    err.kind = DialError::Kind::WrongPeerId;
    err.message = fmt::format("The peer id at the dialled address is not the expected one: {}", failures.front());
  } else {
    err.kind = DialError::Kind::Transport;
    std::string list;
    for (const auto& f : failures) list += (list.empty() ? "" : ", ") + ("(" + f + ")");
    err.message = fmt::format("Failed to negotiate transport protocol(s): [{}]", list);
  }
  kLog.debug("dial {} failed: {}", id, err.message);
  for (const auto& h : handlers) h->on_dial_failure(peer, err);
  emit(OutgoingConnectionError{peer, id, std::move(err)});
}

// ---- listening

asio::awaitable<void> Swarm::Impl::accept_loop([[maybe_unused]] std::shared_ptr<Impl> self, ListenerId id,
                                               std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
  std::optional<base::Error> reason;
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (stopped || !acceptor->is_open()) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      // Out of descriptors and the like: tell, wait a little, go on.
      kLog.warn("listener {} accept error: {}", id.value, ec.message());
      emit(ListenerError{id, base::Error("accept: " + ec.message())});
      asio::steady_timer t(ex, std::chrono::milliseconds(100));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    asio::co_spawn(ex, upgrade_inbound_task(self, std::move(socket)), asio::detached);
  }
  auto it = listeners.find(id);
  std::vector<Multiaddr> addrs;
  if (it != listeners.end()) {
    addrs = std::move(it->second.addrs);
    listeners.erase(it);
  }
  if (stopped) co_return;
  for (const auto& a : addrs) emit(ExpiredListenAddr{id, a});
  emit(ListenerClosed{id, std::move(addrs), std::move(reason)});
  listen_addrs_changed();
}

asio::awaitable<void> Swarm::Impl::upgrade_inbound_task([[maybe_unused]] std::shared_ptr<Impl> self,
                                                        tcp::Socket socket) {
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
  UpgradeOptions upgrade_opts;
  upgrade_opts.timeout = config.upgrade_timeout;
  auto conn = co_await upgrade_inbound(std::move(tcp_stream), noise, upgrade_opts);
  if (stopped) {
    if (conn) (*conn)->abort();
    co_return;
  }
  if (!conn) {
    kLog.debug("incoming connection from {} failed: {}", remote, conn.error().to_string());
    emit(IncomingConnectionError{id, local, remote, std::move(conn.error())});
    co_return;
  }
  add_connection(std::move(*conn), ConnectedPoint{ListenerEndpoint{local, remote}}, id, started);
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
  auto impl = std::make_shared<Impl>(std::move(ex), std::move(keypair), std::move(*noise), config, std::move(sink));
  return std::unique_ptr<Swarm>(new Swarm(std::move(impl)));
}

Swarm::~Swarm() { shutdown(); }

const PeerId& Swarm::local_peer_id() const { return impl_->local_peer; }
const Keypair& Swarm::keypair() const { return impl_->keypair; }
const asio::any_io_executor& Swarm::executor() const { return impl_->ex; }
const SwarmConfig& Swarm::config() const { return impl_->config; }
AddressBook& Swarm::address_book() { return impl_->book; }
const AddressBook& Swarm::address_book() const { return impl_->book; }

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

base::Result<ListenerId> Swarm::listen_on(const Multiaddr& addr) {
  auto ep = tcp::to_endpoint(addr);
  if (!ep)
    return std::unexpected(base::Error(fmt::format("unsupported listen address {}", addr)).with_kind("unsupported"));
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
  impl_->listeners[id] = Listener{acceptor, addrs};
  for (const auto& a : addrs) {
    kLog.debug("listening on {}", a);
    impl_->emit(NewListenAddr{id, a});
  }
  asio::co_spawn(impl_->ex, impl_->accept_loop(impl_, id, acceptor), asio::detached);
  impl_->listen_addrs_changed();
  return id;
}

bool Swarm::remove_listener(ListenerId id) {
  auto it = impl_->listeners.find(id);
  if (it == impl_->listeners.end()) return false;
  boost::system::error_code ec;
  it->second.acceptor->close(ec);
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

std::expected<ConnectionId, DialError> Swarm::dial(DialOpts opts) {
  auto& s = *impl_;
  auto refuse = [](DialError::Kind k, std::string m) { return std::unexpected(DialError{k, std::move(m)}); };
  if (s.stopped) return refuse(DialError::Kind::Aborted, "The swarm is shut down");
  std::optional<PeerId> peer = opts.peer_id;
  std::vector<Multiaddr> addrs;
  if (peer) {
    if (*peer == s.local_peer) return refuse(DialError::Kind::LocalPeerId, "Dial to the local peer id");
    if (s.by_peer.contains(*peer) || s.dialing.contains(*peer))
      return refuse(DialError::Kind::PeerCondition,
                    fmt::format("Peer {} is already connected or being dialled", *peer));
    addrs = opts.addresses;
    for (auto& a : s.book.addresses(*peer))
      if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(std::move(a));
    if (addrs.empty()) return refuse(DialError::Kind::NoAddresses, fmt::format("No known address for peer {}", *peer));
  } else {
    if (opts.addresses.empty()) return refuse(DialError::Kind::NoAddresses, "No address to dial");
    addrs = opts.addresses;
    if (auto p = addrs.front().peer_id(); p && *p == s.local_peer)
      return refuse(DialError::Kind::LocalPeerId, "Dial to the local peer id");
  }
  // Only TCP is spoken here; other addresses of a peer are left out.
  std::vector<Multiaddr> dialable;
  for (auto& a : addrs)
    if (tcp::to_endpoint(a)) dialable.push_back(std::move(a));
  if (dialable.empty()) {
    auto msg = fmt::format("Unsupported address: {}", addrs.front());
    for (const auto& h : s.handlers) h->on_dial_failure(peer, DialError{DialError::Kind::Transport, msg});
    return refuse(DialError::Kind::Transport, std::move(msg));
  }
  auto id = s.new_connection_id();
  if (peer) s.dialing.insert(*peer);
  s.emit(Dialing{peer ? peer : dialable.front().peer_id(), id});
  asio::co_spawn(s.ex, s.dial_task(impl_, id, peer, std::move(dialable)), asio::detached);
  return id;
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
  boost::system::error_code ec;
  for (auto& [id, l] : s.listeners) l.acceptor->close(ec);
  for (auto& [id, c] : s.conns) {
    c->closed = true;
    c->mux->abort();
  }
  s.handlers.clear();
  s.by_protocol.clear();
  s.outbox.clear();
}

}  // namespace p2p
