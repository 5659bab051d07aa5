// QUIC v1 for libp2p: "/ip4/A/udp/P/quic-v1" and "/ip6/A/udp/P/quic-v1".
//
// One UDP socket per listen address carries all its connections, inbound
// and outbound: a dial leaves from the socket of a listener of the
// destination's address family (told apart from the listener's other
// connections by connection id), so the address a peer observes for our
// dials is the one we listen at behind it. That is what lets two nodes
// behind NATs meet in a simultaneous dial (hole punching). Only a dial with
// no such listener gets a socket of its own on an ephemeral port. The TLS 1.3 handshake inside QUIC authenticates both
// peers with the libp2p certificate (the host key rides in a certificate
// extension, ALPN "libp2p"), and QUIC's own bidirectional streams are the
// connection's streams, so there is no Noise and no Yamux on top. What a
// dial or an accept returns is a `MuxedConnection` like the TCP upgrade's.
//
//   auto quic = p2p::QuicTransport::create(ex, keypair);
//   auto listener = quic->listen(*p2p::Multiaddr::parse("/ip4/0.0.0.0/udp/4001/quic-v1"));
//   auto conn = co_await quic->dial(addr, expected_peer);
//   auto in = co_await (*listener)->accept();
//
// Bounds: handshakes in progress per listener and per source address
// (beyond a threshold, new clients must first prove their address with a
// stateless Retry), established connections
// waiting to be accepted, streams per connection (the peer may open
// `max_streams` at once, more as they close), flow-control windows per
// stream and per connection, bytes buffered by writers per stream.
//
// Threading: a transport, its listeners, connections and streams run on the
// one executor they were made with, which must run one handler at a time (a
// single thread, or a strand over many, as in the node); use them only from
// that executor. Their coroutines resume on whichever thread runs it next,
// so nothing of theirs is kept per thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>

#include "base/error.hpp"
#include "p2p/connection.hpp"
#include "p2p/error.hpp"
#include "p2p/keys.hpp"
#include "p2p/multiaddr.hpp"
#include "p2p/peer_id.hpp"

namespace p2p {

struct QuicConfig {
  // The handshake, and a whole dial, end after this.
  std::chrono::milliseconds handshake_timeout{10'000};
  // A connection that hears nothing for this long is gone ...
  std::chrono::milliseconds idle_timeout{30'000};
  // ... so one that is quiet this long sends a PING.
  std::chrono::milliseconds keep_alive{15'000};
  // Bidirectional streams the peer may have open at once.
  uint64_t max_streams = 256;
  // Receive windows start here and grow, for streams that move bulk data, up
  // to the maxima.
  uint64_t initial_stream_window = 1024 * 1024;
  uint64_t max_stream_window = 16 * 1024 * 1024;
  uint64_t initial_connection_window = 4 * 1024 * 1024;
  uint64_t max_connection_window = 64 * 1024 * 1024;
  // Bytes a writer may have handed over per stream before the peer
  // acknowledges them; write_all waits beyond this.
  size_t max_stream_send_buffer = 4 * 1024 * 1024;
  // Inbound handshakes in progress on one listener; further first packets
  // are dropped, but for those of a client that proved its address (with
  // the token of our Retry): such a client takes the slot of the oldest
  // handshake of the source holding the most, when that source holds at
  // least two more than the client's. A crowd of hosts that begin
  // handshakes and never finish them then cannot keep a newcomer out.
  size_t max_pending_handshakes = 128;
  // Of those, the most one source address may hold: one host that never
  // finishes its handshakes keeps the rest free for everyone else.
  size_t max_pending_handshakes_per_source = 8;
  // Once this many handshakes are pending, a first packet without a valid
  // token is answered with a stateless Retry (address validation): only a
  // client that receives at the address it claims comes back, and nothing
  // is held for one that does not.
  size_t retry_after_pending_handshakes = 16;
  // How long the token of a Retry may be presented: as long as the client
  // may go on with the handshake it belongs to. While every slot is taken,
  // its Initial with the token is dropped, and it sends it again, backing
  // off, until its own handshake gives up: 10 s for ours (handshake_timeout,
  // which is also the longest a slot stays taken), up to the 30 s idle
  // timeout for other stacks. A token that expires before then fails that
  // handshake with INVALID_TOKEN. It stays bound to the client's address
  // and port and to its first Initial, so a longer life gives a spoofer
  // nothing. Never shorter than handshake_timeout.
  std::chrono::milliseconds retry_token_lifetime{30'000};
  // Established inbound connections not yet accepted; more are closed.
  size_t accept_backlog = 128;
};

namespace quic {
class TlsContext;
namespace detail {
class Endpoint;
}
using Udp = asio::ip::udp;
// "/ip4/A/udp/P/quic-v1" or "/ip6/A/udp/P/quic-v1", optionally followed by
// "/p2p/ID"; anything else is not a QUIC address.
std::optional<Udp::endpoint> to_endpoint(const Multiaddr& addr);
Multiaddr to_multiaddr(const Udp::endpoint& ep);
}  // namespace quic

class QuicListener {
 public:
  explicit QuicListener(std::shared_ptr<quic::detail::Endpoint> endpoint);
  // Stops accepting; connections already made live on.
  ~QuicListener();
  QuicListener(const QuicListener&) = delete;
  QuicListener& operator=(const QuicListener&) = delete;

  // The address bound (the port chosen when 0 was asked for).
  Multiaddr local_addr() const;
  quic::Udp::endpoint local_endpoint() const;
  // Inbound handshakes under way now.
  size_t pending_handshakes() const;
  // The next authenticated inbound connection; fails once the listener is closed.
  asio::awaitable<base::Result<std::shared_ptr<MuxedConnection>>> accept();
  void close();

 private:
  std::shared_ptr<quic::detail::Endpoint> endpoint_;
};

class QuicTransport {
 public:
  static base::Result<std::shared_ptr<QuicTransport>> create(const asio::any_io_executor& ex, const Keypair& host,
                                                             QuicConfig config = {});
  // With given TLS credentials (tests present forged certificates this way).
  QuicTransport(const asio::any_io_executor& ex, std::shared_ptr<quic::TlsContext> tls, QuicConfig config);

  // Binds a UDP socket on a QUIC address. Errors: kind "unsupported" for an
  // address that is not QUIC, otherwise the socket's error.
  base::Result<std::unique_ptr<QuicListener>> listen(const Multiaddr& addr);
  // Connects and runs the handshake, within the handshake timeout, from the
  // socket of a listener of this transport that can reach `addr` (same
  // address family; loopback destinations from a loopback or unspecified
  // listen address, others from a non-loopback one), else from a new
  // ephemeral socket. With
  // `expected`, a peer with another id fails the dial (kind "peer_mismatch").
  // With `abort`, *abort holds, while the handshake is under way, a function
  // that gives the dial up at once (it then fails with kind "cancelled");
  // it is empty again when the dial returns. With `own_socket`, the dial
  // leaves from a new ephemeral socket whatever we listen on: a check of
  // the peer's reachability (AutoNAT's dial-back) must not come from the
  // socket whose flows the peer's NAT already lets in. The socket is chosen
  // when the dial starts, before it first waits.
  asio::awaitable<base::Result<std::shared_ptr<MuxedConnection>>> dial(const Multiaddr& addr,
                                                                       std::optional<PeerId> expected,
                                                                       std::function<void()>* abort = nullptr,
                                                                       bool own_socket = false);
  // Whether a dial to `addr` started now would open a socket (a file
  // descriptor) of its own rather than leave from a listener's: what a
  // budget of descriptors has to count. False for an address that is not QUIC.
  bool dial_opens_socket(const Multiaddr& addr, bool own_socket = false);

  const QuicConfig& config() const { return config_; }

 private:
  // The listening socket a dial to `to` leaves from, if any.
  std::shared_ptr<quic::detail::Endpoint> dial_endpoint(const quic::Udp::endpoint& to);

  asio::any_io_executor ex_;
  std::shared_ptr<quic::TlsContext> tls_;
  QuicConfig config_;
  // Sockets of our listeners; one that stopped accepting serves no new dial.
  std::mutex listening_mutex_;
  std::vector<std::weak_ptr<quic::detail::Endpoint>> listening_;
};

}  // namespace p2p
