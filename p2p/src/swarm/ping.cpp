/*
 * Measures the round-trip time of each connection by echoing random payloads, and answers the
 * remote's pings in turn. A connection gets one coroutine that keeps a single outbound stream
 * across rounds, sends each result or error to the sink, then sleeps for the configured interval.
 * Inbound streams run as separate echo coroutines, capped per connection. These coroutines share a
 * per-connection record with the connection callbacks, which is how a close reaches the ping loop.
 * Registration has to come first, since it supplies the executor everything runs on.
 */
#include "p2p/ping.hpp"

#include <sodium.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>

#include "base/log.hpp"
#include "core/deadline.hpp"
#include "protocols.hpp"
#include "core/libp2p_log.hpp"
#include "p2p/error.hpp"

namespace p2p {

namespace {
// The protocol asks listeners to take at most two streams per peer.
constexpr size_t kMaxInboundStreams = 2;
}  // namespace

struct Ping::State {
  PingConfig config;
  EventSink<PingEvent> sink;
  asio::any_io_executor ex;
  // Held by shared_ptr because the coroutines outlive the map entry: after the erase on close they
  // still read `closed` and lower `inbound`.
  struct PerConn {
    std::unique_ptr<asio::steady_timer> timer;  // between rounds
    size_t inbound = 0;
    bool closed = false;
  };
  std::map<ConnectionId, std::shared_ptr<PerConn>> conns;
};

Ping::Ping(PingConfig config, EventSink<PingEvent> sink) : state_(std::make_shared<State>()) {
  state_->config = config;
  state_->sink = std::move(sink);
}

std::vector<std::string> Ping::protocols() const { return {std::string(kPingProtocol)}; }

void Ping::on_registered(Swarm& swarm) { state_->ex = swarm.executor(); }

namespace {

// One round on an open stream: 32 random bytes out, the same 32 back.
asio::awaitable<base::Result<std::chrono::steady_clock::duration>> ping_round(const asio::any_io_executor& ex,
                                                                              Stream& s,
                                                                              std::chrono::milliseconds timeout) {
  std::array<uint8_t, kPingPayloadSize> out;
  std::array<uint8_t, kPingPayloadSize> in;
  randombytes_buf(out.data(), out.size());
  auto started = std::chrono::steady_clock::now();
  base::Status st;
  bool timed_out = false;
  {
    // On expiry the stream is reset, which makes the pending write or read fail; one timeout
    // covers both directions together.
    detail::Deadline d(ex, timeout, [&s] { s.reset(); });
    st = co_await s.write_all(out);
    if (st) st = co_await read_exact(s, in);
    timed_out = d.fired();
  }
  // Checked before `st`, because a deadline's reset also surfaces as an I/O error and would
  // otherwise be reported as a plain failure.
  if (timed_out) co_return std::unexpected(base::Error("ping timed out").with_kind(Errc::timeout));
  if (!st) co_return base::fail("ping failed", std::move(st.error()));
  if (in != out) co_return std::unexpected(base::Error("ping answer does not match").with_kind(Errc::invalid));
  co_return std::chrono::steady_clock::now() - started;
}

}  // namespace

void Ping::on_connection_established(const ConnectionPtr& conn) {
  auto st = state_;
  auto pc = std::make_shared<State::PerConn>();
  pc->timer = std::make_unique<asio::steady_timer>(st->ex);
  st->conns[conn->id()] = pc;
  asio::co_spawn(
      st->ex,
      [st, pc, conn]() -> asio::awaitable<void> {
        std::unique_ptr<Stream> stream;
        while (!pc->closed && !conn->is_closed()) {
          // A stream that survived the last round is reused, so negotiation is paid for only at
          // the start and after a failed round.
          if (!stream) {
            StreamOptions opts;
            opts.ignore_for_keep_alive = true;
            opts.negotiation_timeout = st->config.timeout;
            auto protos = detail::one_protocol(kPingProtocol);
            auto opened = co_await conn->open_stream(std::move(protos), opts);
            if (pc->closed || conn->is_closed()) break;
            if (!opened) {
              // Read before the error is moved into the event below. Other failures fall through
              // to the wait and are retried after one interval.
              bool unsupported = opened.error().root_kind() == Errc::unsupported_protocol;
              {
                PingEvent ev_{conn->peer_id(), conn->id(), std::unexpected(std::move(opened.error()))};
                co_await st->sink(std::move(ev_));
              }
              if (unsupported) break;  // the remote does not speak ping; asking again will not help
            } else {
              stream = std::move(opened->stream);
            }
          }
          if (stream) {
            auto rtt = co_await ping_round(st->ex, *stream, st->config.timeout);
            if (pc->closed || conn->is_closed()) break;
            if (!rtt) stream.reset();  // a fresh stream next round
            {
              PingEvent ev_{conn->peer_id(), conn->id(), std::move(rtt)};
              co_await st->sink(std::move(ev_));
            }
          }
          // The connection may have closed while the sink was awaited; its cancel found no wait to
          // end, so going on would sleep a full interval.
          if (pc->closed) break;
          pc->timer->expires_after(st->config.interval);
          // as_tuple turns a cancelled wait into a returned error code instead of an exception;
          // the loop condition then ends the task.
          co_await pc->timer->async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (stream) co_await stream->close_write();
      },
      asio::detached);
}

void Ping::on_connection_closed(const ConnectionPtr& conn) {
  auto it = state_->conns.find(conn->id());
  if (it == state_->conns.end()) return;
  // Set before the cancel, so the woken loop sees it and stops.
  it->second->closed = true;
  it->second->timer->cancel();
  state_->conns.erase(it);
}

void Ping::on_inbound_stream(const ConnectionPtr& conn, NegotiatedStream stream) {
  auto st = state_;
  auto it = st->conns.find(conn->id());
  // With two streams already echoing, a third is reset; so is one whose connection has no record.
  if (it == st->conns.end() || it->second->inbound >= kMaxInboundStreams) {
    kLog.debug("ping: refusing another inbound stream from {}", conn->peer_id());
    stream.stream->reset();
    return;
  }
  auto pc = it->second;
  ++pc->inbound;
  asio::co_spawn(
      st->ex,
      [pc, s = std::move(stream.stream)]() mutable -> asio::awaitable<void> {
        std::array<uint8_t, kPingPayloadSize> buf;
        for (;;) {
          // Echo whole payloads; the dialer ends by closing its side.
          size_t got = 0;
          bool eof = false;
          // A read may return part of a payload, say 20 bytes and then 12, so it loops until the
          // buffer is full. A payload cut short by the end of the stream is not echoed.
          while (got < buf.size()) {
            std::span<uint8_t> rest = std::span<uint8_t>(buf).subspan(got);
            auto n = co_await s->read_some(rest);
            if (!n) {
              eof = true;
              break;
            }
            if (*n == 0) {
              eof = true;
              break;
            }
            got += *n;
          }
          if (eof) break;
          if (!co_await s->write_all(buf)) break;
        }
        co_await s->close_write();
        // Both ways out of the loop lead here, freeing the slot for another inbound stream.
        --pc->inbound;
      },
      asio::detached);
}

}  // namespace p2p
