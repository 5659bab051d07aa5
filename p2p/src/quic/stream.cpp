#include "p2p/error.hpp"
#include "quic/stream.hpp"

#include <algorithm>
#include <cstring>

namespace p2p::quic::detail {

size_t StreamState::pending_vecs(ngtcp2_vec* out, size_t max, size_t& count, size_t enough) {
  count = 0;
  size_t total = 0;
  // What was given to ngtcp2 stays given (it retransmits from these
  // buffers itself), so the cursor only moves forward.
  uint64_t at = tx_base;
  for (size_t i = 0; i < tx.size(); ++i) {
    const auto& chunk = tx[i];
    uint64_t end = at + chunk.size();
    if (end > tx_sent) {
      size_t skip = tx_sent > at ? static_cast<size_t>(tx_sent - at) : 0;
      if (count == max || total >= enough) break;
      out[count].base = const_cast<uint8_t*>(chunk.data() + skip);
      out[count].len = chunk.size() - skip;
      total += out[count].len;
      ++count;
    }
    at = end;
  }
  return total;
}

namespace {
// The largest chunk received bytes are gathered into.
constexpr size_t kRxChunk = 64 * 1024;
}  // namespace

void StreamState::on_data(std::span<const uint8_t> data, bool fin) {
  if (!data.empty() && !rx_reset) {
    if (rx.empty() || rx.back().capacity() - rx.back().size() < data.size()) {
      // A chunk as large as what the stream has carried so far, up to
      // kRxChunk: the room left empty in it is never more than the peer
      // already sent, so streams that carry a few bytes each hold no
      // large chunks.
      base::Bytes chunk;
      chunk.reserve(std::max<size_t>(data.size(), static_cast<size_t>(std::min<uint64_t>(rx_total, kRxChunk))));
      rx.push_back(std::move(chunk));
    }
    rx.back().insert(rx.back().end(), data.begin(), data.end());
    rx_bytes += data.size();
    rx_total += data.size();
  }
  if (fin) rx_fin = true;
  read_signal.notify();
}

void StreamState::on_acked(uint64_t end) {
  tx_acked = std::max(tx_acked, end);
  while (!tx.empty() && tx_base + tx.front().size() <= tx_acked) {
    tx_base += tx.front().size();
    tx.pop_front();
    if (tx_cursor > 0) --tx_cursor;
    else tx_cursor_at = tx_base;
  }
  write_signal.notify();
}

void StreamState::on_reset() {
  rx_reset = true;
  read_signal.notify();
}

void StreamState::on_write_shut() {
  write_stopped = true;
  write_signal.notify();
}

void StreamState::on_closed() {
  closed = true;
  // A stream ngtcp2 closes without our having seen the peer's FIN was reset.
  if (!rx_fin) rx_reset = true;
  // One it closes while we still meant to write was stopped by the peer:
  // STOP_SENDING, which ngtcp2 answers with RESET_STREAM itself. A writer
  // waiting for room (flow control, the send buffer) never met the refused
  // write that says so, and learns it here.
  if (!fin_wanted) write_stopped = true;
  tx.clear();
  tx_cursor = 0;
  tx_cursor_at = tx_base;
  read_signal.notify();
  write_signal.notify();
}

void StreamState::on_connection_closed() {
  read_signal.notify();
  write_signal.notify();
}

QuicStream::~QuicStream() {
  auto& st = *st_;
  // Data that arrives from now on is credited back as it comes.
  st.handle_gone = true;
  if (conn_->state() == Connection::State::closed) return;
  // Bytes never read still hold connection credit.
  if (st.rx_bytes) {
    ngtcp2_conn_extend_max_offset(conn_->raw(), st.rx_bytes);
    st.rx.clear();
    st.rx_bytes = 0;
  }
  if (!st.closed) {
    if (!st.fin_wanted && !st.local_reset) {
      ngtcp2_conn_shutdown_stream(conn_->raw(), st.id, 0);
      st.write_stopped = true;
    } else if (!st.rx_fin && !st.rx_reset && !st.local_reset) {
      ngtcp2_conn_shutdown_stream_read(conn_->raw(), st.id, 0);
    }
    st.rx_reset = true;
  }
  conn_->schedule_flush();
}

base::Error QuicStream::closed_error() const {
  if (const auto* why = conn_->close_reason()) return base::Error("quic stream: connection closed", *why).with_kind(Errc::closed);
  return base::Error("quic stream closed").with_kind(Errc::closed);
}

asio::awaitable<base::Result<size_t>> QuicStream::read_some(std::span<uint8_t> buf) {
  auto conn = conn_;
  auto st = st_;
  for (;;) {
    if (st->rx_bytes > 0 && !buf.empty()) {
      size_t n = 0;
      while (n < buf.size() && !st->rx.empty()) {
        auto& front = st->rx.front();
        size_t take = std::min(buf.size() - n, front.size() - st->rx_front_offset);
        std::memcpy(buf.data() + n, front.data() + st->rx_front_offset, take);
        n += take;
        st->rx_front_offset += take;
        if (st->rx_front_offset == front.size()) {
          st->rx.pop_front();
          st->rx_front_offset = 0;
        }
      }
      st->rx_bytes -= n;
      if (conn->state() != Connection::State::closed) {
        if (!st->closed) ngtcp2_conn_extend_max_stream_offset(conn->raw(), st->id, n);
        ngtcp2_conn_extend_max_offset(conn->raw(), n);
        conn->schedule_flush();
      }
      co_return n;
    }
    if (st->local_reset) co_return std::unexpected(base::Error("quic stream reset").with_kind(Errc::reset));
    if (st->rx_reset) co_return std::unexpected(base::Error("quic stream reset by the peer").with_kind(Errc::reset));
    if (st->rx_fin) co_return size_t{0};
    if (conn->state() != Connection::State::established) co_return std::unexpected(closed_error());
    co_await st->read_signal.wait();
  }
}

asio::awaitable<base::Status> QuicStream::write_all(std::span<const uint8_t> data) {
  auto conn = conn_;
  auto st = st_;
  const size_t limit = conn->config().max_stream_send_buffer;
  while (!data.empty()) {
    if (st->local_reset) co_return std::unexpected(base::Error("quic stream reset").with_kind(Errc::reset));
    if (st->write_stopped) co_return std::unexpected(base::Error("quic stream: the peer stopped reading").with_kind(Errc::reset));
    if (st->fin_wanted) co_return base::fail("quic stream: write after close");
    if (!usable()) co_return std::unexpected(closed_error());
    size_t buffered = static_cast<size_t>(st->tx_end - st->tx_acked);
    if (buffered >= limit) {
      co_await st->write_signal.wait();
      continue;
    }
    size_t n = std::min(limit - buffered, data.size());
    st->tx.emplace_back(data.begin(), data.begin() + n);
    st->tx_end += n;
    data = data.subspan(n);
    conn->mark_writable(*st);
    conn->schedule_flush();
  }
  co_return base::Status{};
}

asio::awaitable<base::Status> QuicStream::close_write() {
  auto conn = conn_;
  auto st = st_;
  if (st->local_reset) co_return std::unexpected(base::Error("quic stream reset").with_kind(Errc::reset));
  if (st->fin_wanted) co_return base::Status{};
  if (!usable()) co_return std::unexpected(closed_error());
  st->fin_wanted = true;
  conn->mark_writable(*st);
  conn->schedule_flush();
  co_return base::Status{};
}

void QuicStream::reset() {
  auto& st = *st_;
  if (st.local_reset) return;
  st.local_reset = true;
  st.write_stopped = true;
  st.read_signal.notify();
  st.write_signal.notify();
  if (conn_->state() == Connection::State::closed || st.closed) return;
  ngtcp2_conn_shutdown_stream(conn_->raw(), st.id, 0);
  conn_->schedule_flush();
}

}  // namespace p2p::quic::detail
