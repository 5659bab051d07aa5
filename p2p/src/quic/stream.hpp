// One QUIC bidirectional stream: what ngtcp2 delivered and what we still
// owe it (StreamState, owned by the connection until ngtcp2 closes the
// stream), and the handle the swarm reads and writes (QuicStream).
#pragma once

#include <deque>
#include <memory>

#include "base/hex.hpp"
#include "core/signal.hpp"
#include "p2p/stream.hpp"
#include "quic/endpoint.hpp"

namespace p2p::quic::detail {

struct StreamState {
  StreamState(Connection& conn, int64_t id_)
      : id(id_), read_signal(conn.executor()), write_signal(conn.executor()) {}

  int64_t id;

  // Received, in order, not yet read. Bounded by the stream's flow-control
  // window: the peer gets credit back only as the reader consumes.
  // Packets are appended to the last chunk while it has room, so a bulk
  // transfer allocates once per chunk rather than once per packet.
  std::deque<base::Bytes> rx;
  size_t rx_front_offset = 0;
  size_t rx_bytes = 0;
  uint64_t rx_total = 0;  // every byte ever received on the stream
  bool rx_fin = false;
  bool rx_reset = false;

  // Handed to us by the writer and kept until acknowledged (ngtcp2 sends
  // straight from these buffers, retransmissions included).
  std::deque<base::Bytes> tx;
  uint64_t tx_base = 0;   // stream offset of tx.front()[0]
  uint64_t tx_acked = 0;  // everything below is acknowledged
  uint64_t tx_sent = 0;   // everything below was given to ngtcp2
  uint64_t tx_end = 0;    // everything below was written
  // The first chunk of tx holding bytes not yet given to ngtcp2, and its
  // stream offset: each packet starts there instead of walking past every
  // chunk still in flight.
  size_t tx_cursor = 0;
  uint64_t tx_cursor_at = 0;
  bool fin_wanted = false;
  bool fin_sent = false;
  bool write_stopped = false;  // the peer sent STOP_SENDING, or we reset
  bool local_reset = false;

  bool closed = false;  // ngtcp2 is done with the stream
  bool handle_gone = false;  // nobody reads any more
  bool queued_for_write = false;
  bool blocked = false;  // stream flow control

  p2p::detail::Signal read_signal;
  p2p::detail::Signal write_signal;

  bool has_pending() const { return !write_stopped && !closed && (tx_sent < tx_end || (fin_wanted && !fin_sent)); }
  bool has_unacked() const { return !write_stopped && !closed && (tx_acked < tx_end || (fin_wanted && !fin_sent)); }
  // The unsent bytes as ngtcp2 vectors, no more of them than it takes to
  // hold `enough` bytes (one packet writes no more); returns how many bytes
  // they hold.
  size_t pending_vecs(ngtcp2_vec* out, size_t max, size_t& count, size_t enough);

  void on_data(std::span<const uint8_t> data, bool fin);
  void on_acked(uint64_t end);
  void on_reset();
  // The sending side is shut (the peer sent STOP_SENDING).
  void on_write_shut();
  void on_closed();
  void on_connection_closed();
};

class QuicStream : public Stream {
 public:
  QuicStream(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> state)
      : conn_(std::move(conn)), st_(std::move(state)) {}
  // A stream dropped before both directions ended is reset (or, when we
  // already sent our FIN, stops the peer's sending), so the peer is not
  // left waiting.
  ~QuicStream() override;

  asio::awaitable<base::Result<size_t>> read_some(std::span<uint8_t> buf) override;
  asio::awaitable<base::Status> write_all(std::span<const uint8_t> data) override;
  asio::awaitable<base::Status> close_write() override;
  void reset() override;

  int64_t id() const { return st_->id; }

 private:
  bool usable() const { return conn_->state() == Connection::State::established && !st_->closed; }
  base::Error closed_error() const;

  std::shared_ptr<Connection> conn_;
  std::shared_ptr<StreamState> st_;
};

}  // namespace p2p::quic::detail
