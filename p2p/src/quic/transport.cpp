/*
 * Joins the QUIC endpoints and connections to the generic transport interface: it translates
 * addresses, listens, accepts and dials, and hands out each connection as a MuxedConnection. One
 * TLS context and one configuration serve all endpoints of a transport. Listening endpoints are
 * remembered weakly under a mutex, so that a dial can go out through a listener's socket when that
 * socket can reach the target; otherwise the dial binds a new one. A dialled connection is wrapped
 * only after its handshake succeeds.
 */
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "base/log.hpp"
#include "p2p/error.hpp"
#include "p2p/quic.hpp"
#include "quic/endpoint.hpp"
#include "quic/tls.hpp"

namespace p2p {

namespace quic {

// Accepts exactly IP, UDP and quic_v1, in that order, with an optional peer id at the end. For
// example, four components ending in p2p shrink to three and pass, while three ending in p2p
// shrink to two and give nullopt.
std::optional<Udp::endpoint> to_endpoint(const Multiaddr& addr) {
  auto cs = addr.components();
  if (!cs.empty() && cs.back().protocol() == Protocol::p2p) cs.pop_back();
  if (cs.size() != 3 || cs[1].protocol() != Protocol::udp || cs[2].protocol() != Protocol::quic_v1)
    return std::nullopt;
  auto port = cs[1].port();
  if (!port) return std::nullopt;
  auto ip = cs[0].ip_address();
  if (!ip) return std::nullopt;
  return Udp::endpoint(*ip, *port);
}

Multiaddr to_multiaddr(const Udp::endpoint& ep) {
  Multiaddr m;
  m.push(Component::ip(ep.address()));
  m.push(Component::udp(ep.port()));
  m.push(*Component::bare(Protocol::quic_v1));
  return m;
}

namespace {

// The streams of a connection are QUIC's own.
class QuicSession : public MuxedConnection::Session {
 public:
  explicit QuicSession(std::shared_ptr<detail::Connection> conn) : conn_(std::move(conn)) {}
  asio::awaitable<base::Result<std::unique_ptr<Stream>>> open_stream() override {
    co_return co_await conn_->open_stream();
  }
  asio::awaitable<base::Result<std::unique_ptr<Stream>>> accept_stream() override {
    co_return co_await conn_->accept_stream();
  }
  asio::awaitable<void> close() override { co_await conn_->close(std::chrono::milliseconds(2000)); }
  void abort() override { conn_->abort(base::Error("quic connection aborted").with_kind(Errc::closed)); }
  bool is_open() const override { return conn_->state() == detail::Connection::State::established; }
  size_t stream_count() const override { return conn_->stream_count(); }
  const base::Error* close_reason() const override { return conn_->close_reason(); }

 private:
  std::shared_ptr<detail::Connection> conn_;
};

std::shared_ptr<MuxedConnection> wrap(std::shared_ptr<detail::Connection> conn, ConnectionDirection dir) {
  // Dereferenced unchecked: the connection passed in must already know its peer's key, as it does
  // once the handshake is done.
  const auto& key = *conn->remote_key();
  // Both addresses are read before the call below, because conn is moved away in one of its
  // arguments and argument order is unspecified.
  auto local = conn->local();
  auto remote = conn->remote();
  return std::make_shared<MuxedConnection>(
      MuxedConnection::Endpoints{dir, PeerId::from_public_key(key), key, to_multiaddr(local), to_multiaddr(remote)},
      std::make_shared<QuicSession>(std::move(conn)));
}

}  // namespace
}  // namespace quic

QuicListener::QuicListener(std::shared_ptr<quic::detail::Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}
QuicListener::~QuicListener() { close(); }
Multiaddr QuicListener::local_addr() const { return quic::to_multiaddr(endpoint_->local()); }
quic::Udp::endpoint QuicListener::local_endpoint() const { return endpoint_->local(); }
size_t QuicListener::pending_handshakes() const { return endpoint_->pending_handshakes(); }
// The endpoint is shared, so it lives on for as long as something else holds it; once it no longer
// accepts, dial_endpoint passes over it.
void QuicListener::close() { endpoint_->stop_accepting(); }

asio::awaitable<base::Result<std::shared_ptr<MuxedConnection>>> QuicListener::accept() {
  // This copy keeps the endpoint alive while the coroutine is suspended, even if the listener is
  // destroyed meanwhile.
  auto endpoint = endpoint_;
  auto conn = co_await endpoint->accept();
  if (!conn) co_return std::unexpected(conn.error());
  co_return quic::wrap(std::move(*conn), ConnectionDirection::inbound);
}

base::Result<std::shared_ptr<QuicTransport>> QuicTransport::create(const asio::any_io_executor& ex,
                                                                   const Keypair& host, QuicConfig config) {
  auto tls = quic::TlsContext::create(host);
  if (!tls) return std::unexpected(base::Error("cannot set up QUIC", std::move(tls.error())));
  return std::make_shared<QuicTransport>(ex, std::move(*tls), std::move(config));
}

QuicTransport::QuicTransport(const asio::any_io_executor& ex, std::shared_ptr<quic::TlsContext> tls,
                             QuicConfig config)
    : ex_(ex), tls_(std::move(tls)), config_(std::move(config)) {}

base::Result<std::unique_ptr<QuicListener>> QuicTransport::listen(const Multiaddr& addr) {
  auto ep = quic::to_endpoint(addr);
  if (!ep)
    return std::unexpected(base::Error(fmt::format("unsupported listen address {}", addr)).with_kind(Errc::unsupported));
  auto endpoint = quic::detail::Endpoint::bind(ex_, *ep, tls_, config_, true);
  if (!endpoint) return base::fail(fmt::format("failed to listen on {}", addr), std::move(endpoint.error()));
  (*endpoint)->start();
  {
    std::lock_guard lock(listening_mutex_);
    // Dead and stopped listeners are dropped only here, so the list does not grow as listeners
    // come and go; until then dial_endpoint skips them.
    std::erase_if(listening_, [](const auto& w) {
      auto e = w.lock();
      return !e || !e->accepting();
    });
    listening_.push_back(*endpoint);
  }
  return std::make_unique<QuicListener>(std::move(*endpoint));
}

// Returns the first listening endpoint, in the order they were added, whose socket can reach the
// target, or null. For an IPv4 loopback target, a listener bound to the unspecified IPv4 address
// or to loopback fits; for a remote IPv4 target, the loopback one is skipped. The returned pointer
// keeps the endpoint alive after the lock is released, though it may stop accepting at any time.
std::shared_ptr<quic::detail::Endpoint> QuicTransport::dial_endpoint(const quic::Udp::endpoint& to) {
  std::lock_guard lock(listening_mutex_);
  for (const auto& w : listening_) {
    auto e = w.lock();
    if (!e || !e->accepting()) continue;
    auto at = e->local().address();
    // v6 listeners are v6-only: an IPv4 peer is out of their reach.
    if (at.is_v4() != to.address().is_v4()) continue;
    // A socket bound to loopback reaches only this host, and one bound to
    // another address no loopback peer.
    if (to.address().is_loopback() ? !(at.is_loopback() || at.is_unspecified()) : at.is_loopback()) continue;
    return e;
  }
  return nullptr;
}

// Makes the same choice as dial() without dialling. The answer holds only for the moment, since a
// listener may start or stop before the dial. An address that is not QUIC gives false, as dial()
// refuses it before binding.
bool QuicTransport::dial_opens_socket(const Multiaddr& addr, bool own_socket) {
  auto ep = quic::to_endpoint(addr);
  return ep && (own_socket || !dial_endpoint(*ep));
}

asio::awaitable<base::Result<std::shared_ptr<MuxedConnection>>> QuicTransport::dial(const Multiaddr& addr,
                                                                                    std::optional<PeerId> expected,
                                                                                    std::function<void()>* abort,
                                                                                    bool own_socket) {
  // Captures addr by reference and may run after the handshake wait, so the caller must keep the
  // address alive until the dial finishes.
  auto failed = [&](base::Error e) {
    return std::unexpected(base::Error(fmt::format("quic dial to {} failed", addr), std::move(e)));
  };
  auto ep = quic::to_endpoint(addr);
  if (!ep) co_return failed(base::Error(fmt::format("not a QUIC address: {}", addr)).with_kind(Errc::unsupported));
  // An explicit peer id wins over the one in the address; with neither, the connection is given no
  // expected peer.
  if (!expected) expected = addr.peer_id();
  auto endpoint = own_socket ? nullptr : dial_endpoint(*ep);
  if (!endpoint) {
    // The family must match the target's, and port 0 lets the system pick a free one. This
    // endpoint never enters listening_, so later dials do not reuse it.
    quic::Udp::endpoint any(ep->address().is_v4() ? quic::Udp::v4() : quic::Udp::v6(), 0);
    auto fresh = quic::detail::Endpoint::bind(ex_, any, tls_, config_, false);
    if (!fresh) co_return failed(std::move(fresh.error()));
    (*fresh)->start();
    endpoint = std::move(*fresh);
  }
  auto conn = quic::detail::Connection::client(endpoint, *ep, std::move(expected));
  if (!conn) co_return failed(std::move(conn.error()));
  auto c = std::move(*conn);
  // The caller can cancel through this function while the handshake runs. It holds the connection
  // weakly, so keeping the function does not keep the connection alive, and calling it after the
  // connection is gone does nothing.
  if (abort) {
    *abort = [w = std::weak_ptr<quic::detail::Connection>(c)] {
      if (auto s = w.lock()) s->abort(base::Error("quic dial cancelled").with_kind(Errc::cancelled));
    };
  }
  auto ok = co_await c->handshake();
  // Cleared on success and failure alike, so a late cancel cannot abort a connection already
  // handed over. The function object must therefore stay valid until this point.
  if (abort) *abort = nullptr;
  if (!ok) co_return failed(std::move(ok.error()));
  co_return quic::wrap(std::move(c), ConnectionDirection::outbound);
}

}  // namespace p2p
