#include "listeners.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "core/libp2p_log.hpp"
#include "p2p/error.hpp"
#include "p2p/tcp_stream.hpp"
#include "p2p/upgrade.hpp"
#include "swarm_impl.hpp"

namespace p2p::detail {

namespace {

// The time an inbound connection has to agree on a security protocol, its
// first multistream exchange: one round trip for an honest peer, which sends
// its proposal as soon as it is connected. A stranger that connects and says
// nothing of use gives its upgrading slot back then, long before the whole
// upgrade's time is up.
constexpr std::chrono::milliseconds kFirstStepTimeout{3'000};

}  // namespace

base::Result<ListenerId> Listeners::listen_on(const Multiaddr& addr) {
  auto& s = swarm_;
  if (auto* t = s.transport_for(addr)) {
    auto listener = t->listen(addr);
    if (!listener) return std::unexpected(std::move(listener.error()));
    auto id = s.new_listener_id();
    Listener l;
    l.other = *listener;
    add(id, std::move(l));
    asio::co_spawn(s.ex, transport_accept_loop(s.shared_from_this(), id, std::move(*listener)), asio::detached);
    return id;
  }
  if (quic::to_endpoint(addr)) {
    auto listener = s.quic->listen(addr);
    if (!listener) return std::unexpected(listener.error());
    std::shared_ptr<QuicListener> shared = std::move(*listener);
    auto id = s.new_listener_id();
    // The addresses of a wildcard socket are those TCP would have, on UDP.
    std::vector<Multiaddr> addrs;
    auto bound = shared->local_endpoint();
    for (const auto& a : tcp::expand_unspecified(tcp::Endpoint(bound.address(), bound.port()))) {
      auto ep = tcp::to_endpoint(a);
      addrs.push_back(quic::to_multiaddr(quic::Udp::endpoint(ep->address(), ep->port())));
    }
    add(id, Listener{nullptr, shared, nullptr, addrs});
    asio::co_spawn(s.ex, quic_accept_loop(s.shared_from_this(), id, shared), asio::detached);
    return id;
  }
  auto ep = tcp::to_endpoint(addr);
  if (!ep)
    return std::unexpected(base::Error(fmt::format("unsupported listen address {}", addr)).with_kind(Errc::unsupported));
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(s.ex);
  boost::system::error_code ec;
  acceptor->open(ep->protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && ep->address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor->bind(*ep, ec);
  if (!ec) acceptor->listen(s.config.listen_backlog, ec);
  if (ec) return base::fail(fmt::format("failed to listen on {}: {}", addr, ec.message()));
  auto bound = acceptor->local_endpoint(ec);
  if (ec) return base::fail(fmt::format("failed to listen on {}: {}", addr, ec.message()));
  auto id = s.new_listener_id();
  auto addrs = tcp::expand_unspecified(bound);
  add(id, Listener{acceptor, nullptr, nullptr, addrs});
  asio::co_spawn(s.ex, accept_loop(s.shared_from_this(), id, acceptor), asio::detached);
  return id;
}

bool Listeners::remove(ListenerId id) {
  auto it = listeners_.find(id);
  if (it == listeners_.end()) return false;
  it->second.close();
  return true;
}

std::vector<Multiaddr> Listeners::addresses() const {
  std::vector<Multiaddr> out;
  for (const auto& [id, l] : listeners_) out.insert(out.end(), l.addrs.begin(), l.addrs.end());
  for (const auto& a : external_)
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  return out;
}

void Listeners::add_external(Multiaddr addr) {
  if (std::find(external_.begin(), external_.end(), addr) != external_.end()) return;
  external_.push_back(std::move(addr));
  addresses_changed();
}

void Listeners::close_all() {
  for (auto& [id, l] : listeners_) l.close();
}

asio::awaitable<void> Listeners::accept_loop(std::shared_ptr<Swarm::Impl> self, ListenerId id,
                                             std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
  std::optional<base::Error> reason;
  // Accept fails in bursts (out of file descriptors, mostly): the first
  // failure of a burst is told, the listener backs off, doubling its pause
  // up to a second, and says when it accepts again.
  constexpr std::chrono::milliseconds kFirstPause{10}, kLongestPause{1000};
  std::chrono::milliseconds pause = kFirstPause;
  uint64_t failures = 0;
  asio::steady_timer backoff(swarm_.ex);
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (swarm_.stopped || !acceptor->is_open()) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      if (failures++ == 0) {
        kLog.warn("listener {} cannot accept: {}; backing off until it can", id.value, ec.message());
        swarm_.emit(ListenerError{id, base::Error("accept: " + ec.message())});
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
    auto progress = std::make_shared<UpgradeProgress>();
    auto admitted = swarm_.account.admit_inbound(remote.address(), progress);
    if (!admitted) {
      swarm_.note_refusal(admitted.error(), tcp::to_multiaddr(remote));
      // A reset rather than a close: the socket is gone at once, with no
      // TIME_WAIT kept on our side for a peer we refused.
      socket.set_option(asio::socket_base::linger(true, 0), ep_ec);
      socket.close(ep_ec);
      continue;
    }
    if (admitted->evicted) swarm_.note_eviction(*admitted->evicted, tcp::to_multiaddr(remote));
    asio::co_spawn(swarm_.ex,
                   upgrade_inbound_task(self, std::move(socket), std::move(admitted->ticket), std::move(progress)),
                   asio::detached);
  }
  closed(id, std::move(reason));
}

// QUIC connections arrive authenticated: the listener ran the handshake.
asio::awaitable<void> Listeners::quic_accept_loop([[maybe_unused]] std::shared_ptr<Swarm::Impl> self, ListenerId id,
                                                  std::shared_ptr<QuicListener> listener) {
  for (;;) {
    auto started = Clock::now();
    auto conn = co_await listener->accept();
    if (swarm_.stopped) {
      if (conn) (*conn)->abort();
      co_return;
    }
    if (!conn) break;
    // The inbound limits hold for QUIC as for TCP; handshakes in progress
    // are bounded by the listener itself (`max_upgrading` of them), so the
    // connection arrives upgraded and takes no upgrading slot.
    auto remote = quic::to_endpoint((*conn)->remote_addr());
    auto admitted = swarm_.account.admit_inbound(remote->address(), nullptr);
    if (!admitted) {
      swarm_.note_refusal(admitted.error(), (*conn)->remote_addr());
      (*conn)->abort();
      continue;
    }
    auto point = ConnectedPoint{ListenerEndpoint{(*conn)->local_addr(), (*conn)->remote_addr()}};
    swarm_.connections.add(std::move(*conn), std::move(point), swarm_.new_connection_id(), started,
                           std::move(admitted->ticket));
  }
  closed(id, std::nullopt);
}

// A registered transport's listener: its connections are admitted as the
// socket listeners' are, its addresses come and go as it says.
asio::awaitable<void> Listeners::transport_accept_loop([[maybe_unused]] std::shared_ptr<Swarm::Impl> self,
                                                       ListenerId id, std::shared_ptr<TransportListener> listener) {
  std::optional<base::Error> reason;
  for (;;) {
    auto started = Clock::now();
    auto ev = co_await listener->next();
    if (swarm_.stopped) {
      if (ev)
        if (auto* a = std::get_if<TransportListenerEvent::Accepted>(&ev->value)) a->connection->abort();
      co_return;
    }
    if (!ev) {
      if (ev.error().kind() != Errc::closed) reason = std::move(ev.error());
      break;
    }
    auto it = listeners_.find(id);
    if (auto* a = std::get_if<TransportListenerEvent::Accepted>(&ev->value)) {
      auto& conn = a->connection;
      // A relayed connection counts as an inbound connection like any
      // other (the relay's address stands for the remote's), so a relay
      // cannot carry more peers to us than our own listeners would take.
      auto ip = tcp::first_ip(conn->remote_addr()).value_or(asio::ip::address(asio::ip::address_v6::any()));
      auto admitted = swarm_.account.admit_inbound(ip, nullptr);  // arrives upgraded
      if (!admitted) {
        swarm_.note_refusal(admitted.error(), conn->remote_addr());
        conn->abort();
        continue;
      }
      auto point = ConnectedPoint{ListenerEndpoint{conn->local_addr(), conn->remote_addr()}};
      swarm_.connections.add(std::move(conn), std::move(point), swarm_.new_connection_id(), started,
                             std::move(admitted->ticket));
    } else if (auto* n = std::get_if<TransportListenerEvent::NewAddress>(&ev->value)) {
      if (it == listeners_.end()) continue;
      auto& addrs = it->second.addrs;
      if (std::find(addrs.begin(), addrs.end(), n->address) != addrs.end()) continue;
      addrs.push_back(n->address);
      kLog.debug("listening on {}", n->address);
      swarm_.emit(NewListenAddr{id, n->address});
      addresses_changed();
    } else if (auto* x = std::get_if<TransportListenerEvent::AddressExpired>(&ev->value)) {
      if (it == listeners_.end()) continue;
      auto& addrs = it->second.addrs;
      auto pos = std::find(addrs.begin(), addrs.end(), x->address);
      if (pos == addrs.end()) continue;
      addrs.erase(pos);
      swarm_.emit(ExpiredListenAddr{id, x->address});
      addresses_changed();
    }
  }
  closed(id, std::move(reason));
}

asio::awaitable<void> Listeners::upgrade_inbound_task([[maybe_unused]] std::shared_ptr<Swarm::Impl> self,
                                                      tcp::Socket socket, ConnectionAccount::Ticket ticket,
                                                      std::shared_ptr<UpgradeProgress> progress) {
  auto started = Clock::now();
  boost::system::error_code ec;
  auto local_ep = socket.local_endpoint(ec);
  auto remote_ep = socket.remote_endpoint(ec);
  if (ec) co_return;  // gone before we looked
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  auto local = tcp::to_multiaddr(local_ep);
  auto remote = tcp::to_multiaddr(remote_ep);
  auto id = swarm_.new_connection_id();
  auto tcp_stream = std::make_unique<TcpStream>(std::move(socket));
  auto options = swarm_.upgrade_options(swarm_.config.upgrade_timeout);
  options.first_step_timeout = kFirstStepTimeout;
  options.progress = std::move(progress);
  auto conn = co_await upgrade_inbound(std::move(tcp_stream), swarm_.noise, std::move(options));
  ticket.upgraded();
  if (swarm_.stopped) {
    if (conn) (*conn)->abort();
    co_return;
  }
  if (!conn) {
    kLog.debug("incoming connection from {} failed: {}", remote, conn.error().to_string());
    swarm_.emit(IncomingConnectionError{id, local, remote, std::move(conn.error())});
    co_return;
  }
  swarm_.connections.add(std::move(*conn), ConnectedPoint{ListenerEndpoint{local, remote}}, id, started,
                         std::move(ticket));
}

void Listeners::add(ListenerId id, Listener l) {
  for (const auto& a : l.addrs) {
    kLog.debug("listening on {}", a);
    swarm_.emit(NewListenAddr{id, a});
  }
  listeners_[id] = std::move(l);
  addresses_changed();
}

void Listeners::closed(ListenerId id, std::optional<base::Error> reason) {
  auto it = listeners_.find(id);
  std::vector<Multiaddr> addrs;
  if (it != listeners_.end()) {
    addrs = std::move(it->second.addrs);
    listeners_.erase(it);
  }
  if (swarm_.stopped) return;
  for (const auto& a : addrs) swarm_.emit(ExpiredListenAddr{id, a});
  swarm_.emit(ListenerClosed{id, std::move(addrs), std::move(reason)});
  addresses_changed();
}

void Listeners::addresses_changed() {
  asio::post(swarm_.ex, [w = swarm_.weak_from_this()] {
    auto s = w.lock();
    if (!s || s->stopped) return;
    for (const auto& h : s->handlers) h->on_listen_addrs_changed();
  });
}

}  // namespace p2p::detail
