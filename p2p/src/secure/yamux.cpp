#include "p2p/yamux.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "core/signal.hpp"
#include "core/libp2p_log.hpp"
#include "p2p/error.hpp"

namespace p2p {
namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

namespace yamux {

std::array<uint8_t, kHeaderSize> encode_header(const FrameHeader& h) {
  std::array<uint8_t, kHeaderSize> b{};
  b[0] = 0;
  b[1] = static_cast<uint8_t>(h.type);
  b[2] = static_cast<uint8_t>(h.flags >> 8);
  b[3] = static_cast<uint8_t>(h.flags);
  for (int i = 0; i < 4; ++i) {
    b[4 + i] = static_cast<uint8_t>(h.stream_id >> (24 - 8 * i));
    b[8 + i] = static_cast<uint8_t>(h.length >> (24 - 8 * i));
  }
  return b;
}

base::Result<FrameHeader> decode_header(std::span<const uint8_t, kHeaderSize> b) {
  if (b[0] != 0) return base::fail(fmt::format("yamux: unknown version {}", b[0]));
  if (b[1] > 3) return base::fail(fmt::format("yamux: unknown frame type {}", b[1]));
  FrameHeader h;
  h.type = static_cast<FrameType>(b[1]);
  h.flags = static_cast<uint16_t>((b[2] << 8) | b[3]);
  for (int i = 0; i < 4; ++i) {
    h.stream_id = (h.stream_id << 8) | b[4 + i];
    h.length = (h.length << 8) | b[8 + i];
  }
  if ((h.flags & ~(kSyn | kAck | kFin | kRst)) != 0) return base::fail(fmt::format("yamux: unknown flags {:#x}", h.flags));
  bool session_frame = h.type == FrameType::ping || h.type == FrameType::go_away;
  if (session_frame && h.stream_id != 0) return base::fail("yamux: ping or go away on a stream");
  if (!session_frame && h.stream_id == 0) return base::fail("yamux: stream frame on stream 0");
  return h;
}

}  // namespace yamux

namespace {

// Received data of a stream, waiting for the application: bodies of data
// frames appended as they arrive (no zero-filling first: only what was
// written is read). Small frames share a chunk, so what a stream holds is
// about the bytes it was sent, however finely the remote cuts them.
struct Chunk {
  explicit Chunk(size_t capacity) : bytes(new uint8_t[capacity]), cap(capacity) {}
  std::unique_ptr<uint8_t[]> bytes;
  size_t cap;
  size_t len = 0;
  uint8_t* data() const { return bytes.get(); }
  size_t size() const { return len; }
  size_t room() const { return cap - len; }
};
// A new chunk holds the rest of the frame being read, at least kMinChunk
// (room for the small frames after it) and at most kMaxChunk (more is
// allocated as it arrives, not as announced).
constexpr size_t kMinChunk = 4 * 1024;
constexpr size_t kMaxChunk = 256 * 1024;

// What a session holds for its streams, counted towards the node's budget.
// The session's streams share it, so that a stream the application still
// holds after its session has ended gives its bytes back when it goes.
struct BufferAccount {
  explicit BufferAccount(std::shared_ptr<YamuxBufferBudget> b) : budget(std::move(b)) {
    if (budget) budget->session_started();
  }
  ~BufferAccount() {
    release(held);
    end_session();
  }
  BufferAccount(const BufferAccount&) = delete;
  BufferAccount& operator=(const BufferAccount&) = delete;

  void add(size_t n) {
    held += n;
    if (budget) budget->add(n);
  }
  void release(size_t n) {
    n = std::min(n, held);
    held -= n;
    if (budget) budget->release(n);
  }
  // The session no longer takes data: it no longer counts for the shares.
  void end_session() {
    if (budget && in_session) budget->session_ended();
    in_session = false;
  }

  std::shared_ptr<YamuxBufferBudget> budget;
  size_t held = 0;
  bool in_session = true;
};

struct StreamState {
  StreamState(const asio::any_io_executor& ex, uint32_t id_, bool outbound_, uint32_t window,
              std::shared_ptr<BufferAccount> account_)
      : id(id_),
        outbound(outbound_),
        recv_window(window),
        recv_credit(window),
        last_update(Clock::now()),
        signal(ex),
        account(std::move(account_)) {}
  ~StreamState() { account->release(buffered); }
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  // What was received and not read goes (a reset stream's data is wanted by
  // nobody).
  void drop_received() {
    chunks.clear();
    head_pos = 0;
    account->release(buffered);
    buffered = 0;
  }
  // Bytes this stream holds: received and unread, queued and unwritten.
  size_t held() const { return buffered + queued_bytes; }

  uint32_t id;
  bool outbound;
  bool acked = false;  // outbound: the remote acknowledged; inbound: we did
  bool local_fin = false;
  bool remote_fin = false;
  bool reset = false;
  bool removed = false;
  std::string reset_reason;

  std::deque<Chunk> chunks;
  size_t head_pos = 0;  // read position in chunks.front()
  size_t buffered = 0;  // bytes in chunks
  // The buffer of the application's read while it waits for data with
  // nothing buffered: the session's reader copies data there directly, and
  // `delivered` says how much.
  std::span<uint8_t> waiting;
  size_t delivered = 0;
  uint32_t recv_window;    // the window we currently grant
  uint64_t recv_credit;    // bytes the remote may still send
  uint64_t consumed = 0;   // read by the application since our last window update
  Clock::time_point last_update;

  uint64_t send_window = yamux::kInitialWindow;
  detail::Signal signal;

  // Our frames of this stream (data, FIN, and the RST of a local reset)
  // waiting for the writer, in order.
  std::deque<base::Bytes> out;
  size_t queued_bytes = 0;      // in `out`
  bool ready = false;           // in the session's round of streams to write
  uint64_t frames_queued = 0;   // frames handed to `out` so far ...
  uint64_t frames_written = 0;  // ... and of those, out on the connection
  std::shared_ptr<BufferAccount> account;
};

enum class Ending { reset_now, flush_then_reset, flush_then_close };

}  // namespace

class YamuxSession::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(const asio::any_io_executor& ex_, std::unique_ptr<Stream> conn_, YamuxRole role_, YamuxConfig cfg_)
      : ex(ex_),
        conn(std::move(conn_)),
        role(role_),
        cfg(cfg_),
        next_id(role_ == YamuxRole::client ? 1 : 2),
        account(std::make_shared<BufferAccount>(cfg_.budget)),
        writer_wake(ex_),
        written(ex_),
        accept_wake(ex_),
        closed_wake(ex_),
        linger_timer(ex_) {}

  asio::any_io_executor ex;
  std::unique_ptr<Stream> conn;
  YamuxRole role;
  YamuxConfig cfg;

  std::unordered_map<uint32_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> backlog;  // inbound, not yet accepted
  uint64_t next_id;
  size_t outbound_unacked = 0;
  uint64_t window_total = 0;  // receive windows granted over all streams

  // Frames of the session itself (window updates, SYN and ACK, pings,
  // refusals, GoAway): written before any stream's data, so that credit and
  // answers never wait behind a bulk transfer.
  struct ControlFrame {
    base::Bytes bytes;
    bool counted;  // towards max_queued_control_frames
  };
  std::deque<ControlFrame> control;
  size_t queued_control = 0;
  // Streams with frames in `out`; the writer takes one frame from each in
  // turn, so a bulk stream cannot hold the others up by more than a frame.
  std::deque<std::shared_ptr<StreamState>> ready;
  size_t unwritten = 0;  // bytes of stream frames queued or being written
  // Everything the session holds for its streams: their unread data and
  // `unwritten`.
  std::shared_ptr<BufferAccount> account;
  base::LimitNotice own_notice;  // without a node-wide budget
  detail::Signal writer_wake, written, accept_wake, closed_wake;
  asio::steady_timer linger_timer;

  // What the reader took from the connection and has not handed on:
  // in[in_pos, in_end). Small while the connection is quiet, doubled (up to
  // kMaxIn) each time a read fills it; room for a whole Noise message lets
  // the session decrypt straight into it.
  static constexpr size_t kInitialIn = 1024;
  static constexpr size_t kMaxIn = 128 * 1024;
  base::Bytes in;
  size_t in_pos = 0;
  size_t in_end = 0;
  bool in_filled = false;  // the last read filled the buffer

  bool remote_going_away = false;
  std::optional<base::Error> dead;  // why the session ended
  Ending ending = Ending::reset_now;
  bool reader_done = false;
  bool writer_done = false;

  // ---- writing ----

  static base::Bytes encode_frame(const yamux::FrameHeader& h, std::span<const uint8_t> payload) {
    auto head = yamux::encode_header(h);
    base::Bytes b;
    b.reserve(head.size() + payload.size());
    b.insert(b.end(), head.begin(), head.end());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  }

  void enqueue_control(const yamux::FrameHeader& h, bool counted) {
    control.push_back({encode_frame(h, {}), counted});
    if (counted) ++queued_control;
    writer_wake.notify();
    if (queued_control > cfg.max_queued_control_frames) {
      // The remote keeps making us answer (pings, resets) without reading.
      terminate(base::Error("yamux: the remote does not read what it asks for"), std::nullopt, Ending::reset_now);
    }
  }

  void send_control(yamux::FrameType type, uint16_t flags, uint32_t id, uint32_t length) {
    if (dead) return;
    enqueue_control({type, flags, id, length}, true);
  }

  // Joins `payload` to the last frame `st` has queued when that is a plain
  // data frame the writer has not taken and the two fit in one frame. A
  // handler that writes a few bytes at a time (ping echoes 32) on a
  // connection that does not move then queues a few full frames, not one
  // small allocation, deque slot and batch entry per write, each costing
  // more than the bytes it carries and counted as only those.
  bool append_to_last(StreamState& st, const yamux::FrameHeader& h, std::span<const uint8_t> payload) {
    if (h.type != yamux::FrameType::data || h.flags != 0 || payload.empty() || st.out.empty()) return false;
    auto& last = st.out.back();
    if (last.size() < yamux::kHeaderSize) return false;
    auto head = yamux::decode_header(std::span<const uint8_t, yamux::kHeaderSize>(last.data(), yamux::kHeaderSize));
    if (!head || head->type != yamux::FrameType::data || head->flags != 0 || head->stream_id != st.id) return false;
    if (head->length + payload.size() > cfg.max_frame_payload) return false;
    head->length += static_cast<uint32_t>(payload.size());
    auto patched = yamux::encode_header(*head);
    std::copy(patched.begin(), patched.end(), last.begin());
    // Doubling, but never past a full frame: a frame grown to full size
    // holds what it counts, not the next power of two.
    if (size_t need = last.size() + payload.size(); need > last.capacity())
      last.reserve(std::min(yamux::kHeaderSize + cfg.max_frame_payload, std::max(need, 2 * last.capacity())));
    last.insert(last.end(), payload.begin(), payload.end());
    unwritten += payload.size();
    st.queued_bytes += payload.size();
    account->add(payload.size());
    return true;
  }

  void enqueue_stream_frame(const std::shared_ptr<StreamState>& st, const yamux::FrameHeader& h,
                            std::span<const uint8_t> payload) {
    if (append_to_last(*st, h, payload)) {
      writer_wake.notify();
      return;
    }
    auto& f = st->out.emplace_back(encode_frame(h, payload));
    unwritten += f.size();
    st->queued_bytes += f.size();
    account->add(f.size());
    ++st->frames_queued;
    if (!st->ready) {
      st->ready = true;
      ready.push_back(st);
    }
    writer_wake.notify();
  }

  // Frames of `st` the writer has not taken yet are dropped (the stream is
  // reset: nobody wants them).
  void drop_unsent(StreamState& st) {
    unwritten -= std::min(unwritten, st.queued_bytes);
    account->release(st.queued_bytes);
    st.queued_bytes = 0;
    // frames_queued stays: a close waiting for them learns of the reset.
    st.out.clear();
  }

  // Takes `st` out of the writer's round (it has nothing more to send).
  void leave_ready(const std::shared_ptr<StreamState>& st) {
    if (!st->ready) return;
    st->ready = false;
    std::erase(ready, st);
  }

  // Lets go of every frame queued for the connection: it is gone.
  void drop_all_unsent() {
    control.clear();
    queued_control = 0;
    for (auto& st : ready) {
      drop_unsent(*st);
      st->ready = false;
    }
    ready.clear();
    account->release(unwritten);
    unwritten = 0;
  }

  // Until every frame of `st` queued so far is out; a reset of `st` (say, by
  // a handler's timeout) ends the wait even when the connection is stuck.
  asio::awaitable<base::Status> wait_flushed(const StreamState& st) {
    while (st.frames_written < st.frames_queued) {
      if (dead) co_return base::fail(dead->message());
      if (st.reset) co_return base::fail(st.reset_reason);
      co_await written.wait();
    }
    co_return base::Status{};
  }

  // A stream with frames already queued may add more while the connection
  // holds less than max_unwritten_bytes of stream frames; one with none
  // queued may always add one, so a quiet stream never waits for a bulk one.
  bool has_room(const StreamState& st) const { return st.out.empty() || unwritten < cfg.max_unwritten_bytes; }

  // Ends, too, when the session or the stream ends: the caller sees which
  // and gives up (a write that only looped here again would never suspend,
  // and would hold the thread of every connection).
  asio::awaitable<void> wait_for_room(const StreamState& st) {
    while (!has_room(st) && !dead && !st.reset) co_await written.wait();
  }

  bool nothing_to_write() const { return control.empty() && ready.empty(); }

  asio::awaitable<void> writer() {
    auto self = shared_from_this();
    // Several frames per write to the connection, so small frames of many
    // streams share one Noise message and a bulk stream one system call per
    // batch. The frames are handed over where they are, not joined first.
    constexpr size_t kBatch = 256 * 1024;
    std::vector<base::Bytes> held;  // the frames of the batch
    std::vector<std::span<const uint8_t>> parts;
    // Frames of each stream in the batch, counted as written once it is out.
    std::vector<std::pair<std::shared_ptr<StreamState>, uint32_t>> taken;
    while (true) {
      while (nothing_to_write() && !dead) co_await writer_wake.wait();
      if (nothing_to_write() || (dead && ending == Ending::reset_now)) break;
      taken.clear();
      size_t batch = 0, stream_bytes = 0;
      auto fits = [&](size_t n) { return batch == 0 || batch + n <= kBatch; };
      while (!control.empty() && fits(control.front().bytes.size())) {
        auto& f = control.front();
        batch += f.bytes.size();
        if (f.counted) --queued_control;
        held.push_back(std::move(f.bytes));
        control.pop_front();
      }
      while (!ready.empty()) {
        auto st = ready.front();
        if (st->out.empty()) {  // dropped since
          st->ready = false;
          ready.pop_front();
          continue;
        }
        auto& f = st->out.front();
        if (!fits(f.size())) break;
        ready.pop_front();
        batch += f.size();
        stream_bytes += f.size();
        st->queued_bytes -= f.size();
        held.push_back(std::move(f));
        st->out.pop_front();
        if (!taken.empty() && taken.back().first == st) {
          ++taken.back().second;
        } else {
          taken.emplace_back(st, 1);
        }
        if (st->out.empty()) {
          st->ready = false;
        } else {
          ready.push_back(std::move(st));
        }
      }
      for (const auto& f : held) parts.emplace_back(f);
      auto st = co_await conn->write_all_parts(parts);
      parts.clear();
      held.clear();
      for (auto& [s, n] : taken) s->frames_written += n;
      account->release(std::min(unwritten, stream_bytes));
      unwritten -= std::min(unwritten, stream_bytes);
      // A batch of many small frames (a burst of control frames) leaves
      // these long; a connection that waits keeps them short.
      if (held.capacity() > 256) {
        held = {};
        parts = {};
        taken = {};
      }
      written.notify();
      if (!st) {
        terminate(std::move(st.error()).context("yamux: connection lost"), std::nullopt, Ending::reset_now);
        break;
      }
    }
    // Whatever is still queued will never go.
    drop_all_unsent();
    if (ending == Ending::reset_now) {
      conn->reset();
    } else {
      // The GoAway is out; the remote reads it and then the end of the
      // stream. The linger timer resets the connection if it stays open.
      (void)co_await conn->close_write();
    }
    writer_done = true;
    closed_wake.notify();
  }

  // ---- ending ----

  void terminate(base::Error reason, std::optional<uint32_t> go_away, Ending how) {
    if (dead) return;
    if (go_away) enqueue_control({yamux::FrameType::go_away, 0, 0, *go_away}, false);
    kLog.debug("yamux: session ends: {}", reason.to_string());
    dead = std::move(reason);
    ending = how;
    account->end_session();
    if (how == Ending::reset_now) {
      drop_all_unsent();
      conn->reset();
    } else {
      // A remote that does not read must not hold the flush up for long.
      linger_timer.expires_after(std::chrono::seconds(2));
      linger_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->conn->reset();
      });
    }
    // A stream the remote finished keeps its data for the application; the
    // others can never complete, and their bytes go now.
    for (auto& [id, st] : streams) {
      st->reset = true;
      st->removed = true;
      st->reset_reason = fmt::format("connection closed: {}", dead->message());
      if (!st->remote_fin) st->drop_received();
      st->signal.notify();
    }
    for (auto& st : backlog)
      if (!st->remote_fin) st->drop_received();
    streams.clear();
    backlog.clear();
    window_total = 0;
    outbound_unacked = 0;
    writer_wake.notify();
    written.notify();
    accept_wake.notify();
    closed_wake.notify();
  }

  void protocol_error(std::string what) {
    kLog.warn("yamux: cutting off the remote: {}", what);
    terminate(base::Error("yamux protocol error: " + what).with_kind(Errc::protocol), yamux::kGoAwayProtocolError,
              Ending::flush_then_reset);
  }

  // ---- streams ----

  std::shared_ptr<StreamState> add_stream(uint32_t id, bool outbound) {
    auto st = std::make_shared<StreamState>(ex, id, outbound, yamux::kInitialWindow, account);
    streams.emplace(id, st);
    window_total += st->recv_window;
    if (outbound) ++outbound_unacked;
    return st;
  }

  void remove_stream(StreamState& st) {
    if (st.removed) return;
    st.removed = true;
    streams.erase(st.id);
    window_total -= st.recv_window;
    if (st.outbound && !st.acked) --outbound_unacked;
  }

  void maybe_remove(StreamState& st) {
    if (st.local_fin && st.remote_fin && st.buffered == 0) remove_stream(st);
  }

  // The application dropped or reset its end, or the session reset the
  // stream for room. What it received and did not read goes at once. Its
  // frames already queued go out before the RST, as they would have had
  // they been out (handlers write their last message and drop the stream);
  // a stream with none queued sends its RST as a control frame and leaves
  // nothing behind. When the connection does not move, make_room and the
  // end of the session let go of what stays queued.
  void reset_stream(const std::shared_ptr<StreamState>& ptr, std::string reason) {
    auto& st = *ptr;
    if (st.reset) return;
    st.reset = true;
    st.reset_reason = std::move(reason);
    st.drop_received();
    if (!st.removed) {
      remove_stream(st);
      if (!st.out.empty()) {
        if (!dead) enqueue_stream_frame(ptr, {yamux::FrameType::window_update, yamux::kRst, st.id, 0}, {});
      } else {
        send_control(yamux::FrameType::window_update, yamux::kRst, st.id, 0);
      }
    }
    st.signal.notify();
    written.notify();
  }

  // Streams the remote reset with data unread: make_room can still find
  // them. Those read out or gone are dropped from the list as it grows.
  std::vector<std::weak_ptr<StreamState>> reset_holding;
  void hold_after_reset(const std::shared_ptr<StreamState>& st) {
    if (reset_holding.size() >= 64)
      std::erase_if(reset_holding, [](const auto& w) {
        auto p = w.lock();
        return !p || p->buffered == 0;
      });
    reset_holding.push_back(st);
  }

  // A reset stream's frames still queued go, and its RST with them, as a
  // control frame of its own.
  void drop_reset_stream_frames(const std::shared_ptr<StreamState>& st) {
    drop_unsent(*st);
    leave_ready(st);
    send_control(yamux::FrameType::window_update, yamux::kRst, st->id, 0);
  }

  // Whether `len` more bytes put the session past its bound: its own, or
  // its share of the node's budget while the node holds more than that.
  bool over_bound(size_t len) const {
    size_t after = account->held + len;
    if (after > cfg.max_buffered_bytes) return true;
    const auto& b = cfg.budget;
    return b && b->held() + len > b->limit() && after > b->share();
  }

  // Makes room for `len` bytes of a data frame for `st`: while they do not
  // fit, the stream of this connection holding the most is reset. False
  // when that was `st` itself (the frame is then dropped).
  bool make_room(const std::shared_ptr<StreamState>& st, size_t len) {
    while (over_bound(len)) {
      std::shared_ptr<StreamState> largest;
      auto consider = [&](const std::shared_ptr<StreamState>& c) {
        if (!largest || c->held() > largest->held()) largest = c;
      };
      for (const auto& [id, c] : streams) consider(c);
      for (const auto& c : backlog) consider(c);
      // Reset streams whose last frames wait behind a writer that does not
      // move.
      for (const auto& c : ready)
        if (c->reset) consider(c);
      for (const auto& w : reset_holding)
        if (auto c = w.lock()) consider(c);
      // Only the stream frames queued for the connection are left: those
      // are bounded by max_unwritten_bytes and wait for the writer.
      if (!largest || largest->held() == 0) return true;
      size_t held = largest->held();
      auto& notice = cfg.budget ? cfg.budget->notice() : own_notice;
      if (auto line = notice.bite())
        kLog.warn("yamux: a connection holds {} bytes of stream data not yet read or written (bound {}); reset its "
                  "stream {} of {} bytes; {} such reset(s) since the last line, later ones logged at most once a minute",
                  account->held, cfg.max_buffered_bytes, largest->id, held, line->bites);
      if (largest->reset && largest->ready) {
        drop_reset_stream_frames(largest);
      } else if (largest->reset) {
        // Reset by the remote with data not yet read.
        largest->drop_received();
      } else {
        reset_stream(largest, "stream reset: the connection holds too much unread data");
      }
      if (largest == st) return false;
    }
    return true;
  }

  // After the application read: grants the remote more room once half the
  // window is consumed, and doubles the window of a stream that uses it up
  // within a second (a bulk transfer), inside the connection's budget.
  void after_read(StreamState& st) {
    if (st.removed || st.remote_fin || st.reset) return;
    if (st.consumed < st.recv_window / 2) return;
    auto now = Clock::now();
    uint32_t grow = 0;
    if (now - st.last_update < std::chrono::seconds(1) && st.recv_window < cfg.max_stream_window) {
      uint64_t g = std::min<uint64_t>(st.recv_window, cfg.max_stream_window - st.recv_window);
      // The windows of the connection are what it may be sent before its
      // application reads; they grow only while they fit in what the
      // connection may hold, so a reader slower than its bulk stream is never
      // reset for room.
      uint64_t bound = std::min<uint64_t>(cfg.max_connection_window, cfg.max_buffered_bytes);
      g = std::min<uint64_t>(g, bound - std::min<uint64_t>(window_total, bound));
      grow = static_cast<uint32_t>(g);
    }
    uint64_t delta = st.consumed + grow;
    st.recv_window += grow;
    window_total += grow;
    st.recv_credit += delta;
    st.consumed = 0;
    st.last_update = now;
    send_control(yamux::FrameType::window_update, 0, st.id, static_cast<uint32_t>(delta));
  }

  // ---- reading ----

  bool remote_id(uint32_t id) const {
    bool odd = (id & 1) == 1;
    return role == YamuxRole::client ? !odd : odd;  // the server opens even ids
  }

  size_t in_avail() const { return in_end - in_pos; }

  // Reads what the connection has after the bytes held; false at its end.
  asio::awaitable<base::Result<bool>> read_in() {
    if (in_pos == in_end) {
      in_pos = in_end = 0;
    } else if (in_pos > 0) {
      std::memmove(in.data(), in.data() + in_pos, in_avail());
      in_end -= in_pos;
      in_pos = 0;
    }
    if (in.size() < kInitialIn) {
      in.resize(kInitialIn);
    } else if (in_filled && in.size() < kMaxIn) {
      in.resize(std::min(kMaxIn, 2 * in.size()));
    }
    auto got = co_await conn->read_some(std::span(in).subspan(in_end));
    if (!got) co_return std::unexpected(std::move(got.error()));
    in_filled = in_end + *got == in.size();
    in_end += *got;
    co_return *got > 0;
  }

  // Hands `bytes` of a data frame to `st`, `frame_left` of the frame's body
  // unread counting them: straight into a waiting read's buffer when
  // nothing is buffered ahead of them, else to the stream's chunks.
  void deliver(StreamState& st, std::span<const uint8_t> bytes, size_t frame_left) {
    if (st.removed || bytes.empty()) return;
    if (st.chunks.empty() && st.delivered < st.waiting.size()) {
      size_t n = std::min(bytes.size(), st.waiting.size() - st.delivered);
      std::memcpy(st.waiting.data() + st.delivered, bytes.data(), n);
      st.delivered += n;
      bytes = bytes.subspan(n);
      frame_left -= n;
    }
    while (!bytes.empty()) {
      if (st.chunks.empty() || st.chunks.back().room() == 0) {
        st.chunks.emplace_back(std::clamp(frame_left, kMinChunk, kMaxChunk));
      }
      auto& c = st.chunks.back();
      size_t n = std::min(bytes.size(), c.room());
      std::memcpy(c.data() + c.len, bytes.data(), n);
      c.len += n;
      st.buffered += n;
      account->add(n);
      bytes = bytes.subspan(n);
      frame_left -= n;
    }
    st.signal.notify();
  }

  // Reads the body of a data frame piece by piece as it arrives, each piece
  // to `st` (dropped when there is none, or it is gone).
  asio::awaitable<base::Status> read_body(StreamState* st, uint32_t length) {
    size_t left = length;
    while (left > 0) {
      if (in_avail() == 0) {
        auto more = co_await read_in();
        if (!more) co_return std::unexpected(std::move(more.error()));
        if (!*more) co_return base::fail("unexpected end of stream");
      }
      size_t n = std::min(left, in_avail());
      if (st) deliver(*st, std::span(in).subspan(in_pos, n), left);
      in_pos += n;
      left -= n;
    }
    co_return base::Status{};
  }

  // Returns an error to cut the remote off with (protocol), or a connection
  // error (kind "io").
  asio::awaitable<base::Status> handle_stream_frame(const yamux::FrameHeader& h) {
    using yamux::FrameType;
    if (dead) {
      // The session is ending and only drains what the remote still sends:
      // no new stream, and nothing for the old ones (they are reset).
      if (h.type == FrameType::data) {
        if (h.length > cfg.max_stream_window) co_return base::fail("data frame larger than any window");
        if (auto s = co_await read_body(nullptr, h.length); !s) co_return base::fail(std::move(s.error()).with_kind(Errc::io));
      }
      co_return base::Status{};
    }
    auto it = streams.find(h.stream_id);
    std::shared_ptr<StreamState> st = it == streams.end() ? nullptr : it->second;
    bool is_data = h.type == FrameType::data;
    if (h.flags & yamux::kSyn) {
      if (st) co_return base::fail(fmt::format("SYN for stream {} that is already open", h.stream_id));
      if (!remote_id(h.stream_id)) co_return base::fail(fmt::format("the remote opened stream {} of our id range", h.stream_id));
      if (streams.size() >= cfg.max_streams) {
        co_return base::fail(fmt::format("more than {} streams open", cfg.max_streams));
      }
      if (backlog.size() >= cfg.max_ack_backlog || remote_going_away) {
        // Past the acknowledgement backlog the remote should have waited; the
        // stream is refused, the connection kept.
        send_control(FrameType::window_update, yamux::kRst, h.stream_id, 0);
      } else {
        st = add_stream(h.stream_id, false);
        backlog.push_back(st);
        accept_wake.notify();
      }
    }
    if (!st) {
      // A frame for a stream that is gone (we reset it, or refused it): what is
      // in flight is dropped. More than any window we grant is not in flight.
      if (is_data) {
        if (h.length > cfg.max_stream_window) co_return base::fail("data frame larger than any window");
        if (auto s = co_await read_body(nullptr, h.length); !s) co_return base::fail(std::move(s.error()).with_kind(Errc::io));
      }
      co_return base::Status{};
    }
    if ((h.flags & yamux::kAck) && st->outbound && !st->acked) {
      st->acked = true;
      --outbound_unacked;
    }
    if (h.type == FrameType::window_update) {
      st->send_window = std::min<uint64_t>(st->send_window + h.length, uint64_t{1} << 40);
    } else if (h.length > 0) {
      if (h.length > st->recv_credit) {
        co_return base::fail(fmt::format("stream {}: {} bytes sent with {} left in the window", h.stream_id, h.length,
                                         st->recv_credit));
      }
      if (st->remote_fin) co_return base::fail(fmt::format("stream {}: data after FIN", h.stream_id));
      st->recv_credit -= h.length;
      StreamState* to = make_room(st, h.length) ? st.get() : nullptr;
      if (auto s = co_await read_body(to, h.length); !s) co_return base::fail(std::move(s.error()).with_kind(Errc::io));
    }
    if (h.flags & yamux::kFin) {
      st->remote_fin = true;
      maybe_remove(*st);
    }
    if (h.flags & yamux::kRst) {
      // The remote wants nothing more of the stream. What it sent before is
      // still read (peers write their last message and reset), and counts
      // towards the bound until then.
      st->reset = true;
      st->reset_reason = "stream reset by the remote";
      drop_unsent(*st);
      leave_ready(st);
      if (st->buffered > 0) hold_after_reset(st);
      remove_stream(*st);
      written.notify();
    }
    st->signal.notify();
    co_return base::Status{};
  }

  asio::awaitable<void> reader() {
    auto self = shared_from_this();
    // After a graceful close the remote's last frames are still read (and
    // dropped) until it closes its side: a socket closed with unread data
    // would be reset, and the remote could lose our GoAway.
    while (!dead || ending == Ending::flush_then_close) {
      std::optional<base::Error> lost;
      while (in_avail() < yamux::kHeaderSize) {
        auto more = co_await read_in();
        if (!more) {
          lost = std::move(more.error()).context("yamux: connection lost");
        } else if (!*more) {
          lost = in_avail() == 0 ? base::Error("connection closed by the remote")
                                 : base::Error("unexpected end of stream").context("yamux: connection lost");
        }
        if (lost) break;
      }
      if (lost) {
        terminate(std::move(*lost), std::nullopt, Ending::reset_now);
        break;
      }
      if (dead && ending != Ending::flush_then_close) break;
      auto h = yamux::decode_header(std::span<const uint8_t, yamux::kHeaderSize>(in.data() + in_pos, yamux::kHeaderSize));
      in_pos += yamux::kHeaderSize;
      if (!h) {
        protocol_error(h.error().message());
        break;
      }
      using yamux::FrameType;
      if (h->type == FrameType::ping) {
        if (h->flags & yamux::kSyn) send_control(FrameType::ping, yamux::kAck, 0, h->length);
        continue;
      }
      if (h->type == FrameType::go_away) {
        // The remote takes no new streams; those open go on until it closes.
        kLog.debug("yamux: remote goes away (code {})", h->length);
        remote_going_away = true;
        accept_wake.notify();
        continue;
      }
      auto st = co_await handle_stream_frame(*h);
      if (dead && ending != Ending::flush_then_close) break;
      if (!st) {
        if (st.error().kind() == Errc::io) {
          terminate(std::move(st.error()).context("yamux: connection lost"), std::nullopt, Ending::reset_now);
        } else {
          protocol_error(st.error().message());
        }
        break;
      }
    }
    reader_done = true;
    if (ending == Ending::flush_then_close) {
      // Both sides are done with the connection.
      conn->reset();
      linger_timer.cancel();
    }
    closed_wake.notify();
  }
};

namespace {

class YamuxStream : public Stream {
 public:
  YamuxStream(std::shared_ptr<YamuxSession::Impl> s, std::shared_ptr<StreamState> st)
      : s_(std::move(s)), st_(std::move(st)) {}
  ~YamuxStream() override {
    if (!st_->removed) s_->reset_stream(st_, "stream dropped");
  }

  asio::awaitable<base::Result<size_t>> read_some(std::span<uint8_t> buf) override {
    auto& st = *st_;
    if (buf.empty()) co_return size_t{0};
    size_t done = 0;  // copied by the session's reader while we waited ...
    while (st.buffered == 0) {
      if (st.reset) co_return base::fail(st.reset_reason);
      if (st.remote_fin) co_return size_t{0};
      if (!st.waiting.empty()) {  // another read of the stream waits already
        co_await st.signal.wait();
        continue;
      }
      // Until the read ends (or is dropped), the reader may copy into `buf`.
      struct Waiting {
        StreamState& st;
        ~Waiting() {
          st.waiting = {};
          st.delivered = 0;
        }
      } waiting{st};
      st.waiting = buf;
      co_await st.signal.wait();
      done = st.delivered;
      if (done > 0) break;
    }
    size_t direct = done;  // ... and the rest from the chunks
    while (done < buf.size() && !st.chunks.empty()) {
      auto& c = st.chunks.front();
      size_t n = std::min(buf.size() - done, c.size() - st.head_pos);
      std::memcpy(buf.data() + done, c.data() + st.head_pos, n);
      done += n;
      st.head_pos += n;
      if (st.head_pos == c.size()) {
        st.chunks.pop_front();
        st.head_pos = 0;
      }
    }
    st.buffered -= done - direct;
    st.account->release(done - direct);
    st.consumed += done;
    s_->after_read(st);
    s_->maybe_remove(st);
    co_return done;
  }

  asio::awaitable<base::Status> write_all(std::span<const uint8_t> data) override {
    auto& st = *st_;
    auto& s = *s_;
    while (!data.empty()) {
      // Every wait below ends when the session does; each turn of the loop
      // either queues a frame, waits, or gives up here.
      if (s.dead) co_return base::fail(base::Error("connection closed", *s.dead));
      if (st.reset) co_return base::fail(st.reset_reason);
      if (st.local_fin) co_return base::fail("write on a stream closed for writing");
      if (st.send_window == 0) {
        co_await st.signal.wait();
        continue;
      }
      if (!s.has_room(st)) {
        co_await s.wait_for_room(st);
        continue;
      }
      size_t n = std::min<uint64_t>({data.size(), st.send_window, s.cfg.max_frame_payload});
      s.enqueue_stream_frame(st_, {yamux::FrameType::data, 0, st.id, static_cast<uint32_t>(n)}, data.first(n));
      st.send_window -= n;
      data = data.subspan(n);
    }
    co_return base::Status{};
  }

  asio::awaitable<base::Status> close_write() override {
    auto& st = *st_;
    if (s_->dead) co_return base::fail(base::Error("connection closed", *s_->dead));
    if (st.reset) co_return base::fail(st.reset_reason);
    if (st.local_fin) co_return base::Status{};
    st.local_fin = true;
    s_->enqueue_stream_frame(st_, {yamux::FrameType::data, yamux::kFin, st.id, 0}, {});
    s_->maybe_remove(st);
    st.signal.notify();
    co_return co_await s_->wait_flushed(st);
  }

  void reset() override { s_->reset_stream(st_, "stream reset"); }

 private:
  std::shared_ptr<YamuxSession::Impl> s_;
  std::shared_ptr<StreamState> st_;
};

}  // namespace

YamuxSession YamuxSession::start(const asio::any_io_executor& ex, std::unique_ptr<Stream> conn, YamuxRole role,
                                 YamuxConfig config) {
  auto impl = std::make_shared<Impl>(ex, std::move(conn), role, config);
  asio::co_spawn(ex, impl->reader(), asio::detached);
  asio::co_spawn(ex, impl->writer(), asio::detached);
  return YamuxSession(std::move(impl));
}

asio::awaitable<base::Result<std::unique_ptr<Stream>>> YamuxSession::open_stream() {
  auto& s = *impl_;
  if (s.dead) co_return base::fail(base::Error("connection closed", *s.dead));
  if (s.remote_going_away) co_return base::fail("the remote is closing the connection");
  if (s.streams.size() >= s.cfg.max_streams) {
    co_return base::fail(base::Error(fmt::format("connection holds its maximum of {} streams", s.cfg.max_streams)).with_kind(Errc::limit));
  }
  if (s.outbound_unacked >= s.cfg.max_ack_backlog) {
    co_return base::fail(base::Error("too many streams the remote has not acknowledged").with_kind(Errc::limit));
  }
  if (s.next_id > UINT32_MAX) co_return base::fail("yamux stream ids exhausted");
  auto id = static_cast<uint32_t>(s.next_id);
  s.next_id += 2;
  auto st = s.add_stream(id, true);
  // The SYN goes out at once so the remote can account for the stream.
  s.send_control(yamux::FrameType::window_update, yamux::kSyn, id, 0);
  co_return std::make_unique<YamuxStream>(impl_, std::move(st));
}

asio::awaitable<base::Result<std::unique_ptr<Stream>>> YamuxSession::accept_stream() {
  auto& s = *impl_;
  while (true) {
    while (s.backlog.empty() && !s.dead && !s.remote_going_away) co_await s.accept_wake.wait();
    if (s.backlog.empty() || s.dead) break;
    auto st = std::move(s.backlog.front());
    s.backlog.pop_front();
    if (st->removed && st->buffered == 0) continue;  // reset before we took it
    st->acked = true;
    s.send_control(yamux::FrameType::window_update, yamux::kAck, st->id, 0);
    co_return std::make_unique<YamuxStream>(impl_, std::move(st));
  }
  if (s.dead) co_return base::fail(base::Error("connection closed", *s.dead));
  co_return base::fail("the remote is closing the connection");
}

asio::awaitable<void> YamuxSession::close(std::chrono::milliseconds linger) {
  auto& s = *impl_;
  auto keep = impl_;
  if (!s.dead) s.terminate(base::Error("connection closed"), yamux::kGoAwayNormal, Ending::flush_then_close);
  s.linger_timer.expires_after(linger);
  s.linger_timer.async_wait([self = impl_](boost::system::error_code ec) {
    if (!ec) self->conn->reset();
  });
  while (!s.reader_done || !s.writer_done) co_await s.closed_wake.wait();
  s.linger_timer.cancel();
}

void YamuxSession::abort() {
  auto& s = *impl_;
  s.terminate(base::Error("connection aborted"), std::nullopt, Ending::reset_now);
  // Also when the session was already ending more gently: now means now.
  s.ending = Ending::reset_now;
  s.linger_timer.cancel();
  s.conn->reset();
  s.writer_wake.notify();
}

bool YamuxSession::is_open() const { return !impl_->dead; }
size_t YamuxSession::stream_count() const { return impl_->streams.size(); }
size_t YamuxSession::buffered_bytes() const { return impl_->account->held; }
const base::Error* YamuxSession::close_reason() const { return impl_->dead ? &*impl_->dead : nullptr; }

}  // namespace p2p
