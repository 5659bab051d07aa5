// MuxedConnection: an authenticated, multiplexed connection to one peer.
//
// What the connection upgrade (upgrade.hpp) makes of a raw TCP socket:
// Noise XX proved the remote's identity key, Yamux carries any number of
// independent streams over it. The swarm keeps one per connected peer
// connection, opens streams for its protocols and accepts the remote's.
//
//   auto stream = co_await conn->open_stream();        // then negotiate a protocol on it
//   while (auto in = co_await conn->accept_stream()) { ... }  // error once the connection is gone
//
// Threading: a connection and its streams run on the executor they were
// upgraded on and must be used from one thread (an io_context run by one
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
  class Impl;
  explicit MuxedConnection(std::shared_ptr<Impl> impl);
  // Dropping the last handle aborts the connection (every stream is reset).
  ~MuxedConnection();
  MuxedConnection(const MuxedConnection&) = delete;
  MuxedConnection& operator=(const MuxedConnection&) = delete;

  // A number unique to this connection within the process, for the swarm's tables and logs.
  uint64_t id() const;
  ConnectionDirection direction() const;
  // The peer the handshake authenticated (derived from its identity key).
  const PeerId& remote_peer() const;
  const PublicKey& remote_public_key() const;
  // Socket addresses, "/ip4/127.0.0.1/tcp/4001" style.
  const Multiaddr& local_addr() const;
  const Multiaddr& remote_addr() const;

  // A new outbound stream; the remote learns of it with our first frame.
  // Fails when the connection is closed or holds its maximum of streams.
  asio::awaitable<base::Result<std::unique_ptr<Stream>>> open_stream();
  // Waits for the next stream the remote opens. Fails once the connection is
  // closed (by either side or by a protocol error), which ends accept loops.
  asio::awaitable<base::Result<std::unique_ptr<Stream>>> accept_stream();

  // Graceful close: tells the remote (yamux GoAway), flushes, ends the
  // connection; open streams are reset. Waits at most a few seconds.
  asio::awaitable<void> close();
  // Immediate close, without waiting for anything.
  void abort();

  bool is_open() const;
  // Streams currently open in either direction (for keep-alive decisions).
  size_t stream_count() const;
  // Why the connection ended (nullptr while it is open).
  const base::Error* close_reason() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace p2p
