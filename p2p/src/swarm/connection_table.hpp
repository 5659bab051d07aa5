// ConnectionTable: the swarm's established connections, by id and by peer,
// and what lives on each of them: the streams opened and accepted (bounded
// per connection and per peer), the bytes being written, and the keep-alive
// that closes a connection nobody needs.
//
// A connection enters the table once its upgrade (or QUIC handshake) is
// done; from then on one task accepts its inbound streams, and when the
// multiplexer ends it leaves the table and the handlers and the owner are
// told (ConnectionClosed). Runs on the swarm's executor, like the rest of it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "connection_account.hpp"
#include "core/signal.hpp"
#include "p2p/connection.hpp"
#include "p2p/swarm.hpp"

namespace p2p::detail {

using Clock = std::chrono::steady_clock;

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
  Signal room;
  // Our place in the swarm's count of connections and sockets, given back
  // when the connection ends.
  std::optional<ConnectionAccount::Ticket> ticket;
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

  // A stream is starting: the connection is in use again, so whatever idle
  // time it had counted is void. Counted only while nothing uses it, the
  // idle time starts over when the stream is done (keep_alive_changed).
  void in_use() {
    if (!idle_timer) return;
    idle_timer->cancel();
    idle_timer.reset();
  }

  ConnectionId id() const override { return cid; }
  const PeerId& peer_id() const override { return peer; }
  const ConnectedPoint& endpoint() const override { return point; }
  bool is_closed() const override { return closed || !mux->is_open(); }
  bool is_closing() const override { return closed_by_us || going_away || is_closed(); }

  asio::awaitable<base::Result<NegotiatedStream>> open_stream(std::vector<std::string> protocols,
                                                              StreamOptions options) override;
  void keep_alive_changed() override;
  void close() override;
};

class ConnectionTable {
 public:
  explicit ConnectionTable(Swarm::Impl& swarm) : swarm_(swarm) {}
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // Enters a connection whose upgrade is done, under the id its dial or its
  // accept gave it; `ticket` is its place in the swarm's count, if it holds one.
  void add(std::shared_ptr<MuxedConnection> mux, ConnectedPoint point, ConnectionId id, Clock::time_point started,
           std::optional<ConnectionAccount::Ticket> ticket);

  // An open connection to `peer` that is not on its way out, if any; with
  // `dialled_only`, only one that we dialled; with `direct_only`, only one
  // that is not relayed.
  std::shared_ptr<Conn> live_connection(const PeerId& peer, bool dialled_only = false, bool direct_only = false) const;
  // Whether one more stream on `c` stays within the stream limits (noting the refusal when not).
  bool stream_allowed(const Conn& c, std::string_view direction);
  void schedule_idle_check(const std::shared_ptr<Conn>& c);
  void close_connection(const std::shared_ptr<Conn>& c);

  bool is_connected(const PeerId& peer) const { return by_peer_.contains(peer); }
  size_t num_connected_peers() const { return by_peer_.size(); }
  std::vector<PeerId> connected_peers() const;
  std::vector<ConnectionPtr> connections_to(const PeerId& peer) const;
  // Closes every connection to `peer`; false when there was none.
  bool disconnect(const PeerId& peer);

  // Every connection is aborted at once (the swarm is shutting down).
  void abort_all();

 private:
  asio::awaitable<void> connection_task(std::shared_ptr<Swarm::Impl> self, std::shared_ptr<Conn> c);
  asio::awaitable<void> negotiate_inbound(std::shared_ptr<Swarm::Impl> self, std::shared_ptr<Conn> c,
                                          std::unique_ptr<Stream> s);
  void idle_check(const std::shared_ptr<Conn>& c);
  bool busy(const std::shared_ptr<Conn>& c) const;
  // Streams open or opening over every connection to `peer`.
  size_t peer_streams(const PeerId& peer) const;

  Swarm::Impl& swarm_;
  std::map<ConnectionId, std::shared_ptr<Conn>> conns_;
  std::unordered_map<PeerId, std::vector<std::shared_ptr<Conn>>> by_peer_;
};

}  // namespace p2p::detail
