// MuxedConnection: an authenticated, multiplexed connection to one peer.
//
// What a transport hands the swarm, whatever carries it: over TCP, Noise XX
// proved the remote's identity key and Yamux carries the streams
// (upgrade.hpp); over QUIC, the TLS 1.3 handshake proved it and the streams
// are QUIC's own (quic.hpp). The swarm keeps one per connected peer
// connection, opens streams for its protocols and accepts the remote's.
//
//   auto stream = co_await conn->open_stream();        // then negotiate a protocol on it
//   while (auto in = co_await conn->accept_stream()) { ... }  // error once the connection is gone
//
// A transport implements `MuxedConnection::Session` and wraps it with the
// remote's identity and the socket addresses.
//
// Threading: a connection and its streams run on the executor they were
// made on and must be used from one thread (an io_context run by one
// thread, or a strand).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.hpp"
#include "p2p/keys.hpp"
#include "p2p/multiaddr.hpp"
#include "p2p/peer_id.hpp"
#include "p2p/stream.hpp"

namespace p2p {

// Who dialled: `outbound` when we dialled the remote, `inbound` when it dialled us.
enum class ConnectionDirection { outbound, inbound };

class MuxedConnection {
 public:
  // The streams of one connection, as a transport provides them.
  class Session {
   public:
    virtual ~Session() = default;
    virtual asio::awaitable<base::Result<std::unique_ptr<Stream>>> open_stream() = 0;
    virtual asio::awaitable<base::Result<std::unique_ptr<Stream>>> accept_stream() = 0;
    virtual asio::awaitable<void> close() = 0;
    virtual void abort() = 0;
    virtual bool is_open() const = 0;
    virtual size_t stream_count() const = 0;
    virtual const base::Error* close_reason() const = 0;
  };

  // Who and where the remote is, as the transport's handshake established.
  struct Endpoints {
    ConnectionDirection direction;
    PeerId remote_peer;
    PublicKey remote_public_key;
    Multiaddr local_addr;
    Multiaddr remote_addr;
  };

  MuxedConnection(Endpoints endpoints, std::shared_ptr<Session> session);
  // Dropping the last handle aborts the connection (every stream is reset).
  ~MuxedConnection();
  MuxedConnection(const MuxedConnection&) = delete;
  MuxedConnection& operator=(const MuxedConnection&) = delete;

  // A number unique to this connection within the process, for the swarm's tables and logs.
  uint64_t id() const { return id_; }
  ConnectionDirection direction() const { return endpoints_.direction; }
  // The peer the handshake authenticated (derived from its identity key).
  const PeerId& remote_peer() const { return endpoints_.remote_peer; }
  const PublicKey& remote_public_key() const { return endpoints_.remote_public_key; }
  // Socket addresses, "/ip4/127.0.0.1/tcp/4001" or "/ip4/127.0.0.1/udp/4001/quic-v1" style.
  const Multiaddr& local_addr() const { return endpoints_.local_addr; }
  const Multiaddr& remote_addr() const { return endpoints_.remote_addr; }

  // A new outbound stream; the remote learns of it with our first frame.
  // Fails when the connection is closed or holds its maximum of streams.
  asio::awaitable<base::Result<std::unique_ptr<Stream>>> open_stream();
  // Waits for the next stream the remote opens. Fails once the connection is
  // closed (by either side or by a protocol error), which ends accept loops.
  asio::awaitable<base::Result<std::unique_ptr<Stream>>> accept_stream();

  // Graceful close: tells the remote (yamux GoAway, QUIC CONNECTION_CLOSE),
  // flushes, ends the connection; open streams are reset. Waits at most a
  // few seconds.
  asio::awaitable<void> close();
  // Immediate close, without waiting for anything.
  void abort();

  bool is_open() const { return session_->is_open(); }
  // Streams currently open in either direction (for keep-alive decisions).
  size_t stream_count() const { return session_->stream_count(); }
  // Why the connection ended (nullptr while it is open).
  const base::Error* close_reason() const { return session_->close_reason(); }

 private:
  uint64_t id_;
  Endpoints endpoints_;
  std::shared_ptr<Session> session_;
};

}  // namespace p2p
