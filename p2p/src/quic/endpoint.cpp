#include "quic/endpoint.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sodium.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/libp2p_log.hpp"
#include "p2p/address_scope.hpp"
#include "p2p/error.hpp"

namespace p2p::quic::detail {
namespace {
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
  randombytes_buf(token_secret_.data(), token_secret_.size());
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
  if (!ec) {
    // Datagrams coalesced by the kernel (UDP GRO) arrive as one, split in
    // the read loop; without it they arrive one by one.
    int on = 1;
    (void)::setsockopt(socket.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on);
  }
  if (ec) return base::fail(fmt::format("udp socket on {}: {}", at.address().to_string(), ec.message()));
  return std::shared_ptr<Endpoint>(new Endpoint(ex, std::move(socket), std::move(tls), config, accepting));
}

void Endpoint::start() { asio::co_spawn(ex_, read_loop(shared_from_this()), asio::detached); }

asio::awaitable<void> Endpoint::read_loop([[maybe_unused]] std::shared_ptr<Endpoint> self) {
  // Wait until the socket is readable, then drain it a batch per system
  // call: a bulk transfer brings datagrams by the dozen, and every call and
  // wake-up saved is time the sender gets back. With UDP GRO one slot may
  // hold several datagrams of one size, the last maybe shorter.
  //
  // The buffer lives in the endpoint, not in a thread: the loop resumes on
  // whichever thread runs the executor's next handler. Its slots start at
  // the size of an ordinary datagram: most sockets (every listener of a
  // node with many idle peers) never see more, and 64 KiB slots would hold
  // a megabyte per socket for nothing. A coalesced run, or a datagram cut
  // short, grows them to the largest a datagram can be.
  if (recv_buf_.empty()) recv_buf_.resize(kDatagramBatch * recv_slot_);
  auto& buf = recv_buf_;
  std::array<mmsghdr, kDatagramBatch> msgs{};
  std::array<iovec, kDatagramBatch> iovs{};
  std::array<sockaddr_storage, kDatagramBatch> names{};
  struct alignas(cmsghdr) Control {
    uint8_t bytes[CMSG_SPACE(sizeof(int))];
  };
  std::array<Control, kDatagramBatch> controls{};
  // Datagrams taken before letting the connections flush what they owe
  // (ACKs among it), so a flood cannot starve them.
  constexpr size_t kMaxPerWake = 4 * kDatagramBatch;
  for (;;) {
    auto [ec] = co_await socket_.async_wait(Udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (!socket_.is_open()) co_return;
    if (ec) {
      kLog.debug("quic socket {}: {}", local_.address().to_string(), ec.message());
      co_return;
    }
    for (size_t taken = 0; taken < kMaxPerWake && socket_.is_open();) {
      const size_t slot = recv_slot_;
      for (size_t i = 0; i < kDatagramBatch; ++i) {
        iovs[i] = {buf.data() + i * slot, slot};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_name = &names[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(names[i]);
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = controls[i].bytes;
        msgs[i].msg_hdr.msg_controllen = sizeof(controls[i].bytes);
      }
      int n = ::recvmmsg(socket_.native_handle(), msgs.data(), kDatagramBatch, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        // ICMP errors of earlier sends surface here; the socket is fine.
        if (errno == ECONNREFUSED || errno == ECONNRESET || errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
          kLog.debug("quic socket {}: {}", local_.address().to_string(), std::strerror(errno));
        break;
      }
      bool grow = false;
      for (int i = 0; i < n && socket_.is_open(); ++i) {
        auto& h = msgs[i].msg_hdr;
        const bool truncated = h.msg_flags & MSG_TRUNC;
        const size_t len = msgs[i].msg_len;  // what the slot got
        std::optional<size_t> gro_segment;
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c))
          if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            if (size > 0) gro_segment = static_cast<size_t>(size);
          }
        if (truncated || (gro_segment && *gro_segment < len)) grow = true;
        // A datagram cut short is lost (QUIC sends it again). Of a coalesced
        // run cut short, the datagrams that fit whole in the slot are kept:
        // every one but the last of a run has the segment's size.
        if (truncated && !gro_segment) continue;
        const size_t segment = gro_segment.value_or(len);
        const size_t usable = truncated ? len - len % segment : len;
        Udp::endpoint from;
        std::memcpy(from.data(), &names[i], std::min<size_t>(h.msg_namelen, sizeof(names[i])));
        from.resize(h.msg_namelen);
        const uint8_t* at = buf.data() + i * slot;
        for (size_t off = 0; off < usable && socket_.is_open(); off += segment)
          on_datagram(std::span<const uint8_t>(at + off, std::min(segment, usable - off)), from);
      }
      if (grow && recv_slot_ < kMaxDatagram) {
        // Not worded as the socket's errors are ("quic socket A: ..."): this is no fault.
        kLog.debug("receive slots of the quic socket on port {} grow to {} bytes for coalesced or oversized datagrams",
                   local_.port(), kMaxDatagram);
        recv_slot_ = kMaxDatagram;
        buf.assign(kDatagramBatch * recv_slot_, 0);
      }
      taken += static_cast<size_t>(n);
      if (static_cast<size_t>(n) < kDatagramBatch) break;
    }
  }
}

void Endpoint::on_datagram(std::span<const uint8_t> data, const Udp::endpoint& from) {
  // An empty datagram is legal UDP, and ngtcp2 asserts on one.
  if (data.empty()) return;
  ngtcp2_version_cid vc;
  // Anything that is not a QUIC v1 packet (another version, garbage) is
  // dropped: answering unknown versions would only serve reflection.
  if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLength) != 0) return;
  if (auto it = by_cid_.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen)); it != by_cid_.end()) {
    it->second->on_datagram(data, from);
    return;
  }
  if (!accepting_) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  on_first_packet(data, from, hd);
}

namespace {

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

}  // namespace

void Endpoint::on_first_packet(std::span<const uint8_t> data, const Udp::endpoint& from, const ngtcp2_pkt_hd& hd) {
  // A token of our Retry proves that the client receives at `from`: it got
  // the Retry there. Other tokens (a NEW_TOKEN of some earlier server) prove
  // nothing and count as none.
  std::optional<ngtcp2_cid> retry_odcid;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid odcid;
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, token_secret_.data(),
                                         token_secret_.size(), hd.version,
                                         reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
                                         static_cast<ngtcp2_socklen>(from.size()), &hd.dcid,
                                         retry_token_lifetime(), now_ts()) != 0) {
      refuse_token(from, hd);
      return;
    }
    retry_odcid = odcid;
  }
  // Busy: before any state is kept, the client proves its address. A flood
  // of first packets from forged addresses then costs one small Retry each
  // (smaller than the Initial that asked for it, so nothing is amplified).
  if (!retry_odcid && handshaking_.size() >= config_.retry_after_pending_handshakes) {
    send_retry(from, hd);
    return;
  }
  auto source = pending_by_source_.find(host_prefix(from.address()));
  const size_t held = source == pending_by_source_.end() ? 0 : source->second.size();
  if (held >= config_.max_pending_handshakes_per_source) {
    kLog.debug("quic listener {}: {} handshakes in progress from {}, its first packet dropped", local_.port(), held,
               from.address().to_string());
    return;
  }
  // Only a client that proved its address may take a slot from another:
  // forged first packets evict nothing.
  if (handshaking_.size() >= config_.max_pending_handshakes && !(retry_odcid && make_room(held))) {
    kLog.debug("quic listener {}: {} handshakes in progress, first packet from {} dropped", local_.port(),
               handshaking_.size(), from.address().to_string());
    return;
  }
  auto conn = Connection::server(shared_from_this(), from, hd, retry_odcid);
  if (!conn) {
    kLog.debug("quic listener {}: {}", local_.port(), conn.error().to_string());
    return;
  }
  add_pending(*conn);
  (*conn)->on_datagram(data, from);
}

void Endpoint::send_retry(const Udp::endpoint& from, const ngtcp2_pkt_hd& hd) {
  // The client's next Initial goes to this id; the token carries its first
  // one (needed in our transport parameters) and binds both to `from`.
  ngtcp2_cid retry_scid;
  retry_scid.datalen = kCidLength;
  randombytes_buf(retry_scid.data, retry_scid.datalen);
  std::array<uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  auto tokenlen = ngtcp2_crypto_generate_retry_token(
      token.data(), token_secret_.data(), token_secret_.size(), hd.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(from.data()), static_cast<ngtcp2_socklen>(from.size()), &retry_scid,
      &hd.dcid, now_ts());
  if (tokenlen < 0) return;
  std::array<uint8_t, kMaxPacket> packet;
  auto n = ngtcp2_crypto_write_retry(packet.data(), packet.size(), hd.version, &hd.scid, &retry_scid, &hd.dcid,
                                     token.data(), static_cast<size_t>(tokenlen));
  if (n <= 0) return;
  send(from, std::span<const uint8_t>(packet.data(), static_cast<size_t>(n)));
}

void Endpoint::refuse_token(const Udp::endpoint& from, const ngtcp2_pkt_hd& hd) {
  kLog.debug("quic listener {}: invalid Retry token from {}", local_.port(), from.address().to_string());
  std::array<uint8_t, kMaxPacket> packet;
  auto n = ngtcp2_crypto_write_connection_close(packet.data(), packet.size(), hd.version, &hd.scid, &hd.dcid,
                                                NGTCP2_INVALID_TOKEN, nullptr, 0);
  if (n <= 0) return;
  send(from, std::span<const uint8_t>(packet.data(), static_cast<size_t>(n)));
}

ngtcp2_duration Endpoint::retry_token_lifetime() const {
  auto lifetime = std::max(config_.retry_token_lifetime, config_.handshake_timeout);
  return static_cast<ngtcp2_duration>(lifetime.count()) * NGTCP2_MILLISECONDS;
}

void Endpoint::add_pending(const std::shared_ptr<Connection>& conn) {
  handshaking_.insert(conn);
  pending_by_source_[host_prefix(conn->remote().address())].push_back(conn.get());
}

bool Endpoint::drop_pending(const std::shared_ptr<Connection>& conn) {
  if (!handshaking_.erase(conn)) return false;
  auto it = pending_by_source_.find(host_prefix(conn->remote().address()));
  if (it != pending_by_source_.end()) {
    std::erase(it->second, conn.get());
    if (it->second.empty()) pending_by_source_.erase(it);
  }
  return true;
}

bool Endpoint::make_room(size_t held) {
  auto heaviest = std::max_element(pending_by_source_.begin(), pending_by_source_.end(),
                                   [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
  if (heaviest == pending_by_source_.end() || heaviest->second.size() < held + 2) return false;
  // Its oldest handshake: the one that has waited longest for a client
  // that may never answer. Aborting it drops it from the pending ones.
  Connection* oldest = heaviest->second.front();
  kLog.debug("quic listener {}: the oldest of {} handshakes in progress from {} given up for a client that proved its "
             "address",
             local_.port(), heaviest->second.size(), heaviest->first.to_string());
  oldest->abort(base::Error("quic listener: handshake given up for a client of a source with fewer")
                    .with_kind(Errc::limit));
  return handshaking_.size() < config_.max_pending_handshakes;
}

bool Endpoint::send(const Udp::endpoint& to, std::span<const uint8_t> packet) {
  boost::system::error_code ec;
  socket_.send_to(asio::buffer(packet.data(), packet.size()), to, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
  // Other errors (an unreachable peer, a full buffer on the way) are loss,
  // which QUIC recovers from or times out on.
  return true;
}

bool Endpoint::send_segments(const Udp::endpoint& to, const uint8_t* data, size_t len, size_t segment,
                             bool& would_block) {
  iovec iov{const_cast<uint8_t*>(data), len};
  msghdr h{};
  h.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
  h.msg_namelen = static_cast<socklen_t>(to.size());
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  struct alignas(cmsghdr) {
    uint8_t bytes[CMSG_SPACE(sizeof(uint16_t))];
  } control{};
  if (len > segment) {
    h.msg_control = control.bytes;
    h.msg_controllen = sizeof(control.bytes);
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    auto size = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &size, sizeof size);
  }
  for (;;) {
    if (::sendmsg(socket_.native_handle(), &h, MSG_DONTWAIT) >= 0) return true;
    if (errno == EINTR) continue;
    would_block = errno == EAGAIN || errno == EWOULDBLOCK;
    return false;
  }
}

size_t Endpoint::send_batch(const Udp::endpoint& to, std::span<const uint8_t> slots, size_t slot,
                            std::span<const size_t> sizes) {
  size_t done = 0;
  // UDP GSO: a run of full slots, and one shorter slot ending it, leave in
  // one system call as one buffer the kernel cuts into datagrams.
  const size_t max_run = std::min<size_t>(kMaxGsoSegments, kMaxGsoBytes / std::max<size_t>(slot, 1));
  while (gso_ && done < sizes.size()) {
    size_t run = 0;
    while (done + run < sizes.size() && run < max_run) {
      ++run;
      if (sizes[done + run - 1] != slot) break;
    }
    size_t len = (run - 1) * slot + sizes[done + run - 1];
    bool would_block = false;
    if (send_segments(to, slots.data() + done * slot, len, slot, would_block)) {
      done += run;
      continue;
    }
    if (would_block) return done;
    if (run > 1 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
      // No segmentation offload on this path: one datagram per message from now on.
      kLog.debug("quic socket {}: no UDP segmentation offload ({})", local_.address().to_string(),
                 std::strerror(errno));
      gso_ = false;
      break;
    }
    // Other errors are loss, as for one packet.
    done += run;
  }
  std::array<mmsghdr, kDatagramBatch> msgs{};
  std::array<iovec, kDatagramBatch> iovs{};
  while (done < sizes.size()) {
    size_t count = std::min(sizes.size() - done, kDatagramBatch);
    for (size_t i = 0; i < count; ++i) {
      iovs[i] = {const_cast<uint8_t*>(slots.data() + (done + i) * slot), sizes[done + i]};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
      msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = ::sendmmsg(socket_.native_handle(), msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return done;
      // As for one packet: the first is lost, the rest are tried.
      ++done;
      continue;
    }
    done += static_cast<size_t>(n);
  }
  return done;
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
  if (!drop_pending(conn)) return;
  if (conn->state() != Connection::State::established) {
    ++abandoned_since_trim_;
    maybe_return_memory();
    return;
  }
  if (!accepting_ || established_.size() >= config_.accept_backlog) {
    conn->abort(base::Error("quic listener: accept backlog full").with_kind(Errc::limit));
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
    if (!accepting_) co_return std::unexpected(base::Error("quic listener closed").with_kind(Errc::closed));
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
  pending_by_source_.clear();
  for (const auto& c : pending) c->abort(base::Error("quic listener closed").with_kind(Errc::closed));
  auto waiting = std::move(established_);
  established_.clear();
  for (const auto& c : waiting) c->abort(base::Error("quic listener closed").with_kind(Errc::closed));
  maybe_close_socket();
}

void Endpoint::maybe_return_memory() {
  // Half-open handshakes by the hundred (a flood of first packets) free
  // their TLS and QUIC state when they time out, but the allocator keeps
  // the pages, spread over the arenas of every worker thread the strand ran
  // on, and the node's resident memory stays at the flood's high mark. Once
  // the last of such a crowd is gone, the free pages go back to the system:
  // after this turn, when the connection that ended here is freed too.
  if (!handshaking_.empty() || abandoned_since_trim_ < kAbandonedBeforeTrim) return;
  abandoned_since_trim_ = 0;
#ifdef __GLIBC__
  asio::post(ex_, [] { ::malloc_trim(0); });
#endif
}

void Endpoint::maybe_close_socket() {
  if (accepting_ || live_ > 0) return;
  boost::system::error_code ec;
  socket_.close(ec);
}

}  // namespace p2p::quic::detail
