// Yamux: many streams over one connection ("/yamux/1.0.0").
//
// Frames carry a 12-byte header (version, type, flags, stream id, length,
// big endian). The client opens odd stream ids, the server even ones. Each
// stream has a receive window (256 KiB to start) that the reader grants
// back as it consumes data, and that grows for streams moving bulk data,
// within one budget for the whole connection. One coroutine reads frames and
// hands them to streams; one writes, so frames never interleave: the
// session's own frames (window updates, pings) first, then one frame of each
// stream with data in turn. A stream's write returns once its frames are
// queued (within a bound for the whole connection); small writes queued
// behind one another join one frame. Closing the stream for writing waits
// until they are out. Once the session ends (closed, aborted, or the
// connection lost) every wait on it ends, writes fail, and no new stream is
// taken from the remote, even while a close drains what it still sends.
//
//   auto session = p2p::YamuxSession::start(ex, std::move(noise), p2p::YamuxRole::client);
//   auto stream = co_await session.open_stream();
//   auto inbound = co_await session.accept_stream();
//
// A peer that breaks the protocol (data past its window, more streams than
// allowed, malformed frames) gets GoAway "protocol error" and is cut off.
//
// What a session holds for its streams (data received and not yet read,
// frames queued and not yet written) is bounded per connection and, through
// a YamuxBufferBudget that the sessions of a node share, over all of them. A
// remote that goes past its bound within its windows breaks no rule, so it is
// not cut off: the streams of its connection that hold the most are reset
// until its bytes fit. A stream the application resets lets go of what it
// received at once; its frames queued go ahead of its RST while the
// connection moves, and are dropped when it does not.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/limit_notice.hpp"

#include "base/error.hpp"
#include "p2p/stream.hpp"

namespace p2p {

namespace yamux {

inline constexpr size_t kHeaderSize = 12;
inline constexpr uint32_t kInitialWindow = 256 * 1024;

enum class FrameType : uint8_t { data = 0, window_update = 1, ping = 2, go_away = 3 };
inline constexpr uint16_t kSyn = 0x1;
inline constexpr uint16_t kAck = 0x2;
inline constexpr uint16_t kFin = 0x4;
inline constexpr uint16_t kRst = 0x8;
// GoAway codes.
inline constexpr uint32_t kGoAwayNormal = 0;
inline constexpr uint32_t kGoAwayProtocolError = 1;
inline constexpr uint32_t kGoAwayInternalError = 2;

struct FrameHeader {
  FrameType type = FrameType::data;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;
  bool operator==(const FrameHeader&) const = default;
};

std::array<uint8_t, kHeaderSize> encode_header(const FrameHeader& h);
// Refuses an unknown version or type, unknown flags, and a ping or GoAway
// on a stream other than 0.
base::Result<FrameHeader> decode_header(std::span<const uint8_t, kHeaderSize> bytes);

}  // namespace yamux

// The bytes the yamux sessions of a node hold for their streams, counted
// together. While they hold more than `limit`, a session holding more than
// its share (the limit split evenly over the open sessions, never below
// `min_share`) makes room by resetting its own streams: one connection that
// never reads cannot take the budget from the others, and a newcomer holding
// less than its share is never refused for what others hold. Safe from any
// thread.
class YamuxBufferBudget {
 public:
  YamuxBufferBudget(size_t limit, size_t min_share) : limit_(limit), min_share_(min_share) {}

  size_t limit() const { return limit_; }
  size_t held() const { return held_.load(std::memory_order_relaxed); }
  size_t share() const {
    return std::max(min_share_, limit_ / std::max<size_t>(1, sessions_.load(std::memory_order_relaxed)));
  }
  void add(size_t n) { held_.fetch_add(n, std::memory_order_relaxed); }
  void release(size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  void session_started() { sessions_.fetch_add(1, std::memory_order_relaxed); }
  void session_ended() { sessions_.fetch_sub(1, std::memory_order_relaxed); }
  // Which streams reset for room get a log line.
  base::LimitNotice& notice() { return notice_; }

 private:
  size_t limit_;
  size_t min_share_;
  std::atomic<size_t> held_{0};
  std::atomic<size_t> sessions_{0};
  base::LimitNotice notice_;
};

struct YamuxConfig {
  // Streams open at once, in both directions together.
  size_t max_streams = 512;
  // Inbound streams not yet accepted by us (and so not acknowledged); more are reset.
  size_t max_ack_backlog = 256;
  // Receive windows grow up to this per stream ...
  uint32_t max_stream_window = 16 * 1024 * 1024;
  // ... and to this over all streams of the connection.
  uint64_t max_connection_window = uint64_t{1} << 30;
  // Largest data frame we send: 16 KiB, so that one bulk stream cannot hold
  // the connection's writer for long and small frames of other streams
  // (control, gossip, requests) interleave with it.
  uint32_t max_frame_payload = 16 * 1024;
  // Bytes of stream frames queued or being written to the connection, over
  // all streams. A write returns once its frames are queued, so the writer
  // sends one write's bytes while the next is queued behind them (a batch per
  // system call); past this bound writes wait for the connection, but a
  // stream with nothing queued may always queue one frame, so the bound is
  // this plus a frame per stream.
  size_t max_unwritten_bytes = 512 * 1024;
  // Control frames (window updates, pings, resets) waiting to be written
  // before we conclude the peer does not read and cut it off.
  size_t max_queued_control_frames = 4096;
  // Bytes the session holds for its streams: received and not yet read by
  // the application, and stream frames queued (max_unwritten_bytes and the
  // frame each stream may always add). Past it the streams holding the most
  // are reset. An honest remote's streams are read as their data comes, so
  // they hold a window's worth at the most (256 KiB to start); receive
  // windows grow only while the windows of the connection fit in this.
  size_t max_buffered_bytes = 8 * 1024 * 1024;
  // Shared by the sessions of a node; none: only the bound above.
  std::shared_ptr<YamuxBufferBudget> budget;
};

enum class YamuxRole { client, server };

class YamuxSession {
 public:
  class Impl;

  // Starts the reader and writer on `ex`.
  static YamuxSession start(const asio::any_io_executor& ex, std::unique_ptr<Stream> conn, YamuxRole role,
                            YamuxConfig config = {});

  asio::awaitable<base::Result<std::unique_ptr<Stream>>> open_stream();
  asio::awaitable<base::Result<std::unique_ptr<Stream>>> accept_stream();

  // Sends GoAway, flushes, closes the connection and waits (at most
  // `linger`) for the remote to close its side; every stream is reset.
  asio::awaitable<void> close(std::chrono::milliseconds linger = std::chrono::milliseconds(2000));
  // Resets the connection at once.
  void abort();

  bool is_open() const;
  size_t stream_count() const;
  // Bytes held for the streams now (see max_buffered_bytes).
  size_t buffered_bytes() const;
  const base::Error* close_reason() const;

 private:
  explicit YamuxSession(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace p2p
