#include "dialer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "core/deadline.hpp"
#include "dns_address.hpp"
#include "core/libp2p_log.hpp"
#include "p2p/error.hpp"
#include "p2p/quic.hpp"
#include "p2p/tcp_stream.hpp"
#include "p2p/upgrade.hpp"
#include "swarm_impl.hpp"
#include "tcp.hpp"

namespace p2p::detail {

namespace {

// TCP and QUIC at an IP address, or either at a name resolved when dialled
// (/dns, /dns4, /dns6, /dnsaddr), are spoken here; other addresses of a
// peer are left out.
bool dialable_address(const Multiaddr& a) {
  return tcp::to_endpoint(a) || quic::to_endpoint(a) || dns_address::is_named(a);
}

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

std::expected<ConnectionId, DialError> Dialer::dial(DialOpts opts) {
  auto& s = swarm_;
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
    if (auto c = s.connections.live_connection(*peer, !by_id, direct_only)) {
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
    if (auto it = by_peer_.find(*peer); it != by_peer_.end()) joined = it->second;
  } else {
    for (const auto& [id, d] : pending_)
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
  pending_[id] = d;
  if (peer) by_peer_[*peer] = d;
  s.emit(Dialing{peer, id});
  asio::co_spawn(s.ex, dial_task(s.shared_from_this(), d), asio::detached);
  return id;
}

asio::awaitable<base::Status> Dialer::dial_back([[maybe_unused]] std::shared_ptr<Swarm::Impl> self, Multiaddr addr,
                                                PeerId peer) {
  if (swarm_.stopped) co_return base::fail(base::Error("The swarm is shut down").with_kind(Errc::closed));
  DialAttempt attempt(addr);
  // Not from our listening socket: the peer's NAT lets in what comes from
  // there (we talk to it from there), and the check would pass for a peer
  // nobody else can reach.
  attempt.own_socket = true;
  auto conn = co_await dial_one(addr, std::move(peer), attempt);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  kLog.debug("dial-back to {} reached {}", addr, (*conn)->remote_peer());
  // A yamux GoAway (or a QUIC close), so the remote sees a clean end.
  co_await (*conn)->close();
  co_return base::Status{};
}

void Dialer::cancel_all() {
  auto dials = std::move(pending_);
  pending_.clear();
  by_peer_.clear();
  for (auto& [id, d] : dials) {
    d->done = true;
    auto running = d->attempts;
    for (const auto& at : running) at->cancel();
    d->wake.cancel();
  }
}

asio::awaitable<base::Result<std::shared_ptr<MuxedConnection>>> Dialer::dial_one(const Multiaddr& addr,
                                                                                 std::optional<PeerId> peer,
                                                                                 DialAttempt& at) {
  const auto& config = swarm_.config;
  if (at.cancelled) co_return base::fail("cancelled");  // decided before this attempt got its turn
  if (auto* t = swarm_.transport_for(addr)) {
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
  // The budget counts descriptors: every TCP dial opens a socket, a QUIC
  // dial only when no listener's UDP socket carries it (the QUIC transport
  // picks its socket as the dial starts, just below, with nothing run in
  // between).
  if (!quic_ep || swarm_.quic->dial_opens_socket(addr, at.own_socket)) {
    auto ticket = swarm_.account.take_socket();
    if (!ticket) {
      swarm_.sockets_refused.bite(kLog, fmt::format("sockets of the swarm ({})", config.limits.max_sockets),
                                  fmt::format("refused a dial to {}", addr));
      co_return base::fail(base::Error(fmt::format("the swarm has its maximum of {} sockets open",
                                                   config.limits.max_sockets))
                               .with_kind(Errc::limit));
    }
    at.socket = std::move(*ticket);
  }
  if (quic_ep) {
    // The QUIC handshake is bounded by the same timeout as a TCP upgrade;
    // an attempt given up is abandoned at once, its socket closed.
    auto conn = co_await swarm_.quic->dial(addr, std::move(peer), &at.abort, at.own_socket);
    if (at.cancelled) {
      if (conn) (*conn)->abort();
      co_return base::fail("cancelled");
    }
    co_return conn;
  }
  auto started = Clock::now();
  tcp::Socket socket(swarm_.ex);
  boost::system::error_code ec;
  bool timed_out = false;
  {
    auto close_socket = [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    };
    at.abort = close_socket;
    Deadline d(swarm_.ex, config.upgrade_timeout, close_socket);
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
  auto upgrade_opts = swarm_.upgrade_options(left);
  auto conn = co_await upgrade_outbound(std::move(tcp_stream), swarm_.noise, std::move(peer), upgrade_opts);
  at.abort = nullptr;
  if (!conn) {
    if (at.cancelled) co_return base::fail("cancelled");
    co_return base::fail("upgrade failed", std::move(conn.error()));
  }
  co_return std::move(*conn);
}

asio::awaitable<base::Result<std::vector<Multiaddr>>> Dialer::resolve_name(const Multiaddr& addr, DialAttempt& at) {
  const auto timeout = swarm_.config.upgrade_timeout;
  if (at.cancelled) co_return base::fail("cancelled");
  // A lookup cannot be stopped midway, so the dial waits on a timer that
  // the lookup, the dial timeout or a cancel ends; a lookup that finishes
  // after we gave up on it keeps its state alive until then.
  struct Lookup {
    explicit Lookup(const asio::any_io_executor& ex) : done(ex) {}
    asio::steady_timer done;
    std::optional<base::Result<std::vector<Multiaddr>>> result;
  };
  auto lookup = std::make_shared<Lookup>(swarm_.ex);
  lookup->done.expires_after(timeout);
  asio::co_spawn(
      swarm_.ex,
      [lookup, r = swarm_.resolver, addr]() -> asio::awaitable<void> {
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
    co_return base::fail(base::Error(fmt::format("resolving {} timed out after {} ms", addr, timeout.count()))
                             .with_kind(Errc::timeout));
  co_return std::move(*lookup->result);
}

void Dialer::settle(PendingDial& d) {
  if (d.done) return;
  d.done = true;
  pending_.erase(d.id);
  if (d.peer)
    if (auto it = by_peer_.find(*d.peer); it != by_peer_.end() && it->second.get() == &d) by_peer_.erase(it);
  // Attempts remove themselves from the list as they end.
  auto running = d.attempts;
  for (const auto& at : running) at->cancel();
  d.wake.cancel();
}

asio::awaitable<void> Dialer::attempt_task([[maybe_unused]] std::shared_ptr<Swarm::Impl> self,
                                           std::shared_ptr<PendingDial> d, std::shared_ptr<DialAttempt> at) {
  if (dns_address::is_named(at->addr)) {
    auto resolved = co_await resolve_name(at->addr, *at);
    --d->running;
    std::erase(d->attempts, at);
    if (swarm_.stopped || d->done) co_return;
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
        if ((swarm_.transport_for(a) || dialable_address(a)) &&
            std::none_of(d->addrs.begin(), d->addrs.end(),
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
  if (swarm_.stopped) {
    if (r) (*r)->abort();
    co_return;
  }
  if (d->done) {
    // Another address won (or the peer is reached otherwise): a session that
    // completed anyway is closed with a yamux GoAway, not dropped.
    if (r) {
      kLog.debug("dial {}: {} completed after the dial was decided, closing it", d->id, at->addr);
      asio::co_spawn(
          swarm_.ex, [mux = std::move(*r)]() -> asio::awaitable<void> { co_await mux->close(); }, asio::detached);
    }
    co_return;
  }
  if (r) {
    settle(*d);
    swarm_.connections.add(std::move(*r), ConnectedPoint{DialerEndpoint{at->addr}}, d->id, d->started,
                           std::move(ticket));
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

asio::awaitable<void> Dialer::dial_task(std::shared_ptr<Swarm::Impl> self, std::shared_ptr<PendingDial> d) {
  const size_t concurrency = std::max<size_t>(swarm_.config.dial_concurrency, 1);
  auto reached = [this, &d] {
    return d->peer && swarm_.connections.live_connection(*d->peer, !d->inbound_will_do, !d->relayed_will_do);
  };
  for (;;) {
    if (d->done || swarm_.stopped) co_return;
    // Once the peer is reached by another connection (it dialled us at the
    // same moment) no further address is tried; attempts already under way
    // finish, so that a connection the remote already counts as up is not
    // cut from under it.
    bool more = !reached() && d->next < d->addrs.size();
    bool room = d->running < concurrency;
    if (more && room && Clock::now() >= d->next_start) {
      auto at = std::make_shared<DialAttempt>(d->addrs[d->next++]);
      d->attempts.push_back(at);
      ++d->running;
      d->next_start = Clock::now() + swarm_.config.dial_stagger;
      asio::co_spawn(swarm_.ex, attempt_task(self, d, at), asio::detached);
      continue;
    }
    if (!more && d->running == 0) break;
    d->wake.expires_at(more && room ? d->next_start : Clock::time_point::max());
    co_await d->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  settle(*d);
  if (reached()) {
    kLog.debug("dial {}: {} is connected through another connection; no error to report", d->id, *d->peer);
    co_return;
  }
  fail_dial(*d);
}

void Dialer::fail_dial(PendingDial& d) {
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
  for (const auto& h : swarm_.handlers) h->on_dial_failure(d.peer, err);
  swarm_.emit(OutgoingConnectionError{d.peer, d.id, std::move(err)});
}

}  // namespace p2p::detail
