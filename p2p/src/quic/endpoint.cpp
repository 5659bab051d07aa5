#include "quic/endpoint.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sodium.h>

#include <fmt/format.h>

#include "base/log.hpp"

namespace p2p::quic::detail {
namespace {
inline const base::Logger kLog{"libp2p"};
}  // namespace

Endpoint::Endpoint(const asio::any_io_executor& ex, Udp::socket socket, std::shared_ptr<TlsContext> tls,
                   QuicConfig config, bool accepting)
    : ex_(ex),
      socket_(std::move(socket)),
      tls_(std::move(tls)),
      config_(std::move(config)),
      accepting_(accepting),
      accept_signal_(ex) {
  boost::system::error_code ec;
  local_ = socket_.local_endpoint(ec);
  randombytes_buf(reset_secret_.data(), reset_secret_.size());
}

Endpoint::~Endpoint() {
  boost::system::error_code ec;
  socket_.close(ec);
}

base::Result<std::shared_ptr<Endpoint>> Endpoint::bind(const asio::any_io_executor& ex, const Udp::endpoint& at,
                                                       std::shared_ptr<TlsContext> tls, const QuicConfig& config,
                                                       bool accepting) {
  Udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(at.protocol(), ec);
  if (!ec && at.address().is_v6()) socket.set_option(asio::ip::v6_only(true), ec);
  if (!ec) socket.bind(at, ec);
  // Bulk transfers arrive in bursts of a congestion window; the default
  // buffers drop some of them.
  if (!ec) {
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024), ignored);
    socket.set_option(asio::socket_base::send_buffer_size(4 * 1024 * 1024), ignored);
  }
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return base::fail(fmt::format("udp socket on {}: {}", at.address().to_string(), ec.message()));
  return std::shared_ptr<Endpoint>(new Endpoint(ex, std::move(socket), std::move(tls), config, accepting));
}

void Endpoint::start() { asio::co_spawn(ex_, read_loop(shared_from_this()), asio::detached); }

asio::awaitable<void> Endpoint::read_loop([[maybe_unused]] std::shared_ptr<Endpoint> self) {
  std::vector<uint8_t> buf(kMaxDatagram);
  Udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (!socket_.is_open()) co_return;
    if (ec) {
      // ICMP errors of earlier sends surface here; the socket is fine.
      if (ec == asio::error::connection_refused || ec == asio::error::connection_reset) continue;
      kLog.debug("quic socket {}: {}", local_.address().to_string(), ec.message());
      co_return;
    }
    on_datagram(std::span<const uint8_t>(buf.data(), n), from);
  }
}

void Endpoint::on_datagram(std::span<const uint8_t> data, const Udp::endpoint& from) {
  // An empty datagram is legal UDP, and ngtcp2 asserts on one.
  if (data.empty()) return;
  ngtcp2_version_cid vc;
  // Anything that is not a QUIC v1 packet (another version, garbage) is
  // dropped: answering unknown versions would only serve reflection.
  if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLength) != 0) return;
  if (auto it = by_cid_.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen)); it != by_cid_.end()) {
    it->second->on_datagram(data, from);
    return;
  }
  if (!accepting_) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  if (handshaking_.size() >= config_.max_pending_handshakes) {
    kLog.debug("quic listener {}: {} handshakes in progress, first packet from {} dropped", local_.port(),
               handshaking_.size(), from.address().to_string());
    return;
  }
  auto conn = Connection::server(shared_from_this(), from, hd);
  if (!conn) {
    kLog.debug("quic listener {}: {}", local_.port(), conn.error().to_string());
    return;
  }
  handshaking_.insert(*conn);
  (*conn)->on_datagram(data, from);
}

bool Endpoint::send(const Udp::endpoint& to, std::span<const uint8_t> packet) {
  boost::system::error_code ec;
  socket_.send_to(asio::buffer(packet.data(), packet.size()), to, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
  // Other errors (an unreachable peer, a full buffer on the way) are loss,
  // which QUIC recovers from or times out on.
  return true;
}

void Endpoint::wait_writable(std::function<void()> then) {
  writable_waiters_.push_back(std::move(then));
  if (write_wait_armed_) return;
  write_wait_armed_ = true;
  socket_.async_wait(Udp::socket::wait_write, [w = weak_from_this()](boost::system::error_code ec) {
    auto self = w.lock();
    if (!self) return;
    self->write_wait_armed_ = false;
    auto waiters = std::move(self->writable_waiters_);
    self->writable_waiters_.clear();
    if (ec) return;
    for (auto& f : waiters) f();
  });
}

void Endpoint::add_cid(const std::string& cid, Connection* conn) { by_cid_[cid] = conn; }

void Endpoint::remove_cid(const std::string& cid, Connection* conn) {
  auto it = by_cid_.find(cid);
  if (it != by_cid_.end() && it->second == conn) by_cid_.erase(it);
}

void Endpoint::on_connection_closed(Connection*) {
  if (live_ > 0) --live_;
  maybe_close_socket();
}

void Endpoint::on_handshake_done(const std::shared_ptr<Connection>& conn) {
  if (!handshaking_.erase(conn)) return;
  if (conn->state() != Connection::State::established) return;
  if (!accepting_ || established_.size() >= config_.accept_backlog) {
    conn->abort(base::Error("quic listener: accept backlog full").with_kind("limit"));
    return;
  }
  established_.push_back(conn);
  accept_signal_.notify();
}

asio::awaitable<base::Result<std::shared_ptr<Connection>>> Endpoint::accept() {
  auto self = shared_from_this();
  for (;;) {
    while (!established_.empty()) {
      auto c = std::move(established_.front());
      established_.pop_front();
      if (c->state() == Connection::State::established) co_return c;
    }
    if (!accepting_) co_return std::unexpected(base::Error("quic listener closed").with_kind("closed"));
    co_await accept_signal_.wait();
  }
}

void Endpoint::stop_accepting() {
  if (!accepting_) return;
  accepting_ = false;
  accept_signal_.notify();
  // Handshakes not finished and connections nobody took go with the listener.
  auto pending = std::move(handshaking_);
  handshaking_.clear();
  for (const auto& c : pending) c->abort(base::Error("quic listener closed").with_kind("closed"));
  auto waiting = std::move(established_);
  established_.clear();
  for (const auto& c : waiting) c->abort(base::Error("quic listener closed").with_kind("closed"));
  maybe_close_socket();
}

void Endpoint::maybe_close_socket() {
  if (accepting_ || live_ > 0) return;
  boost::system::error_code ec;
  socket_.close(ec);
}

}  // namespace p2p::quic::detail
