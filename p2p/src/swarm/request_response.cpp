/*
 * Runs one request and its response over a stream of its own, on the connections the swarm
 * reports. An outbound request queues per peer in `waiting`; `dispatch` moves it to a connection
 * with a free stream, where the `outbound` coroutine carries it to an event. An accepted inbound
 * stream runs in `inbound`, which passes the request to the sink with a ResponseChannel and sleeps
 * on their shared Slot until it is answered, dropped or dead. Both directions count in the
 * connection's `active`. on_registered has to come before requests are sent, as it supplies the
 * executor. State takes no lock, so calls and tasks must not run in parallel.
 */
#include "p2p/request_response.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include "base/log.hpp"
#include "core/deadline.hpp"
#include "limit_notice.hpp"
#include "p2p/error.hpp"
#include "p2p/event_queue.hpp"
#include "core/libp2p_log.hpp"

namespace p2p {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

// The cause, when there is one, follows a colon: a DialFailure whose cause reads "refused" gives
// "Failed to dial the peer: refused".
std::string OutboundFailure::to_string() const {
  std::string text;
  switch (kind) {
    case OutboundFailureKind::DialFailure:
      text = "Failed to dial the peer";
      break;
    case OutboundFailureKind::Timeout:
      text = "Timeout while waiting for a response";
      break;
    case OutboundFailureKind::ConnectionClosed:
      text = "Connection closed before a response arrived";
      break;
    case OutboundFailureKind::UnsupportedProtocols:
      text = "The peer supports none of the request protocols";
      break;
    case OutboundFailureKind::Io:
      text = "I/O error on the request stream";
      break;
    case OutboundFailureKind::TooManyWaiting:
      text = "Too many requests already wait for this peer";
      break;
  }
  if (cause) text += ": " + cause->to_string();
  return text;
}

std::string InboundFailure::to_string() const {
  std::string text;
  switch (kind) {
    case InboundFailureKind::Timeout:
      text = "Timeout while reading the request or sending the response";
      break;
    case InboundFailureKind::ConnectionClosed:
      text = "Connection closed before the response was sent";
      break;
    case InboundFailureKind::UnsupportedProtocols:
      text = "We support none of the protocols the peer asked for";
      break;
    case InboundFailureKind::ResponseOmission:
      text = "The response channel was dropped without a response";
      break;
    case InboundFailureKind::Io:
      text = "I/O error on the request stream";
      break;
    case InboundFailureKind::TooMuchHeld:
      text = "The connection's requests held more than its share of the bytes requests may hold";
      break;
  }
  if (cause) text += ": " + cause->to_string();
  return text;
}

// Shared by an inbound stream's task and the ResponseChannel handed out for it.
struct ResponseChannel::Slot {
  explicit Slot(const asio::any_io_executor& ex) : signal(ex) {}
  Notifier signal;
  // Filled before `answered` is set, so the inbound task may dereference it once it sees that
  // flag.
  std::optional<base::Bytes> response;
  bool answered = false;  // send_response took a response
  bool omitted = false;   // the channel was dropped unused
  // The inbound task also sets this once it has settled the outcome, so a later close of the
  // connection or drop of the channel changes nothing.
  bool gone = false;      // the requester can no longer get an answer
};

// The old slot moves into a temporary whose destructor reports it as omitted, so overwriting an
// unanswered channel still wakes its inbound task. Without the self-assignment test, assigning a
// channel to itself would drop its own slot that way.
ResponseChannel& ResponseChannel::operator=(ResponseChannel&& other) noexcept {
  if (this != &other) {
    ResponseChannel dropped(std::move(*this));
    slot_ = std::move(other.slot_);
  }
  return *this;
}

// A moved-from channel has no slot and does nothing here. Otherwise the notify wakes `inbound`,
// which ends the stream with ResponseOmission instead of waiting for the deadline.
ResponseChannel::~ResponseChannel() {
  if (slot_ && !slot_->answered && !slot_->gone) {
    slot_->omitted = true;
    slot_->signal.notify();
  }
}

bool ResponseChannel::is_open() const { return slot_ && !slot_->answered && !slot_->gone; }

struct RequestResponse::State : std::enable_shared_from_this<RequestResponse::State> {
  std::shared_ptr<RequestResponseCodec> codec;
  std::vector<std::string> protocols;
  RequestResponseConfig config;
  EventSink<RequestResponseEvent> sink;
  Swarm* swarm = nullptr;
  asio::any_io_executor ex;
  uint64_t next_outbound = 1;
  uint64_t next_inbound = 1;

  struct Pending {
    Pending(OutboundRequestId i, PeerId p) : id(i), peer(std::move(p)) {}
    OutboundRequestId id;
    PeerId peer;
    // Kept here, not moved into the codec call, so the request can go out on another connection
    // after `requeue`.
    base::Bytes request;
    Clock::time_point deadline;
    std::unique_ptr<asio::steady_timer> timer;  // fails it while it still waits
    // Set by `dispatch`. Cancelling a timer cannot recall a handler that is already queued with
    // success, so the handler tests this flag too.
    bool started = false;
  };
  // Requests not yet on a stream, per peer, oldest first.
  std::unordered_map<PeerId, std::deque<std::shared_ptr<Pending>>> waiting;
  // Outbound requests not yet answered (waiting or on a stream).
  std::set<std::pair<PeerId, uint64_t>> unanswered;
  uint64_t refused_waiting = 0;
  detail::LimitNotice waiting_full{refused_waiting};

  struct PerConn {
    ConnectionPtr conn;
    // Streams in use in both directions. `dispatch` and on_inbound_stream raise it before they
    // spawn the task, and `release` lowers it.
    size_t active = 0;
    // Weak, so the table does not prolong a slot's life; on_connection_closed uses them to wake
    // whoever waits. Expired entries are swept when the next inbound request arrives.
    std::vector<std::weak_ptr<ResponseChannel::Slot>> slots;
    size_t request_bytes = 0;  // held by its inbound requests
  };
  std::map<ConnectionId, PerConn> conns;
  // Held by every inbound request (max_inbound_request_bytes).
  size_t request_bytes = 0;
  uint64_t refused_held = 0;
  detail::LimitNotice held_full{refused_held};

  // An even split of the total with a floor. With a total of 1000 and a minimum of 100, 4
  // connections get 250 each, while 20 would get 50 and so are raised to 100. The inner max avoids
  // a division by zero when the table is empty. The share shrinks as connections arrive, since it
  // is worked out afresh at each call.
  size_t request_share() const {
    return std::max(config.min_inbound_request_share,
                    config.max_inbound_request_bytes / std::max<size_t>(1, conns.size()));
  }
  // An id listed here must also be a key of `conns`: usable_connection and `dispatch` look it up
  // with at(), which throws when it is absent.
  std::unordered_map<PeerId, std::vector<ConnectionId>> peer_conns;

  // Lets plain functions deliver to the awaitable sink. The task holds State, so the sink outlives
  // the delivery. The task may start before this returns, so callers take the request out of the
  // tables first.
  void emit_later(RequestResponseEvent ev) {
    asio::co_spawn(
        ex,
        [self = shared_from_this(), ev = std::move(ev)]() mutable -> asio::awaitable<void> {
          co_await self->sink(std::move(ev));
        },
        asio::detached);
  }

  void fail_waiting(const PeerId& peer, OutboundFailure failure) {
    auto it = waiting.find(peer);
    if (it == waiting.end()) return;
    // The queue leaves the map before the first event goes out, so a sink that sends to this peer
    // again starts a new queue and cannot disturb the list being walked.
    auto list = std::move(it->second);
    waiting.erase(it);
    for (auto& p : list) {
      p->timer->cancel();
      unanswered.erase({peer, p->id.value});
      emit_later(RequestResponseOutboundFailure{peer, p->id, failure});
    }
  }

  void dispatch(const PeerId& peer);
  void arm_timer(const std::shared_ptr<Pending>& p);
  // Whether `peer` has a connection that still takes new streams.
  bool usable_connection(const PeerId& peer) const {
    // A connection at its stream limit still counts as usable: the request then waits for a free
    // stream and no dial is made.
    auto it = peer_conns.find(peer);
    if (it == peer_conns.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [this](ConnectionId id) { return !conns.at(id).conn->is_closing(); });
  }
  // Puts a request back at the head of its queue, ahead of those sent after it. It keeps its id,
  // its entry in `unanswered` and its first deadline, so moving between connections does not
  // lengthen its time. The limit on waiting requests is not applied again.
  void requeue(const std::shared_ptr<Pending>& p) {
    p->started = false;
    waiting[p->peer].push_front(p);
    arm_timer(p);
    if (usable_connection(p->peer)) {
      dispatch(p->peer);
    } else if (swarm) {
      // Every connection is on its way out: dial now rather than after the
      // last one has gone (a dial finds no live connection to reuse).
      auto dialled = swarm->dial(DialOpts::peer(p->peer));
      if (!dialled && dialled.error().kind != DialError::Kind::PeerCondition)
        fail_waiting(p->peer, OutboundFailure{OutboundFailureKind::ConnectionClosed, {}});
    }
  }
  asio::awaitable<void> outbound(std::shared_ptr<State> self, ConnectionPtr conn, std::shared_ptr<Pending> p);
  asio::awaitable<void> inbound(std::shared_ptr<State> self, ConnectionPtr conn, NegotiatedStream ns);
  void release(const ConnectionPtr& conn) {
    // The connection may have closed and left the table while the task ran; then there is no count
    // to lower. The test for zero keeps the unsigned count from wrapping.
    auto it = conns.find(conn->id());
    if (it != conns.end() && it->second.active > 0) --it->second.active;
    // Comes after the decrement because keep_alive reads `active`.
    conn->keep_alive_changed();
  }
};

RequestResponse::RequestResponse(std::shared_ptr<RequestResponseCodec> codec, std::vector<std::string> protocols,
                                 RequestResponseConfig config, EventSink<RequestResponseEvent> sink)
    : state_(std::make_shared<State>()) {
  state_->codec = std::move(codec);
  state_->protocols = std::move(protocols);
  state_->config = config;
  state_->sink = std::move(sink);
}

RequestResponse::~RequestResponse() = default;

// With inbound off the swarm is given no names to register, so it routes no streams here.
// `outbound` reads the list in State directly and is not affected.
std::vector<std::string> RequestResponse::protocols() const {
  if (!state_->config.inbound) return {};
  return state_->protocols;
}

void RequestResponse::on_registered(Swarm& swarm) {
  state_->swarm = &swarm;
  state_->ex = swarm.executor();
}

// The id comes back in every case; a refusal or failure is reported later as an event carrying
// that id, not through the return value.
OutboundRequestId RequestResponse::send_request(const PeerId& peer, base::Bytes request) {
  auto& s = *state_;
  OutboundRequestId id{s.next_outbound++};
  // Only requests still queued count, not those on a stream. With a limit of 2, a third request is
  // refused while two wait. A refused request uses up an id but does not enter `unanswered`.
  if (auto it = s.waiting.find(peer); it != s.waiting.end() && it->second.size() >= s.config.max_waiting_per_peer) {
    s.waiting_full.bite(kLog, fmt::format("requests waiting per peer ({})", s.config.max_waiting_per_peer),
                        fmt::format("refused a request to {}", peer));
    s.emit_later(RequestResponseOutboundFailure{peer, id, OutboundFailure{OutboundFailureKind::TooManyWaiting, {}}});
    return id;
  }
  auto p = std::make_shared<State::Pending>(id, peer);
  p->request = std::move(request);
  // One deadline covers waiting for a connection, negotiating the stream and the whole exchange.
  p->deadline = Clock::now() + s.config.request_timeout;
  p->timer = std::make_unique<asio::steady_timer>(s.ex);
  s.unanswered.insert({peer, id.value});
  s.waiting[peer].push_back(p);
  s.arm_timer(p);
  // The request is queued first so that fail_waiting can clear its timer and tables and emit the
  // event in one place.
  if (!s.config.outbound) {
    s.fail_waiting(peer, OutboundFailure{OutboundFailureKind::UnsupportedProtocols, {}});
    return id;
  }
  if (s.usable_connection(peer)) {
    s.dispatch(peer);
  } else if (s.swarm) {
    auto dialled = s.swarm->dial(DialOpts::peer(peer));
    // Already dialling that peer is fine: the request waits for the connection.
    if (!dialled && dialled.error().kind != DialError::Kind::PeerCondition)
      s.fail_waiting(peer, OutboundFailure{OutboundFailureKind::DialFailure, dialled.error().to_error()});
  }
  return id;
}

// Success means the response was handed to the inbound task, not that it was sent; a failed write
// shows up later as an InboundFailure. When the channel is no longer open the bytes come back to
// the caller. The channel is taken by value, and its destructor finds `answered` set and so
// reports no omission.
std::expected<void, base::Bytes> RequestResponse::send_response(ResponseChannel channel, base::Bytes response) {
  auto slot = channel.slot_;
  if (!slot || slot->gone || slot->answered || slot->omitted) return std::unexpected(std::move(response));
  slot->response = std::move(response);
  slot->answered = true;
  slot->signal.notify();
  return {};
}

// The entry is erased before the final event is emitted, so this is already false when the sink
// hears of the outcome.
bool RequestResponse::is_pending_outbound(const PeerId& peer, OutboundRequestId id) const {
  return state_->unanswered.contains({peer, id.value});
}

size_t RequestResponse::active_streams(ConnectionId conn) const {
  auto it = state_->conns.find(conn);
  return it == state_->conns.end() ? 0 : it->second.active;
}

void RequestResponse::State::arm_timer(const std::shared_ptr<Pending>& p) {
  // Fails the request if it is still waiting for a connection or a free
  // stream when its time is up; once on a stream, the stream's own deadline rules.
  p->timer->expires_at(p->deadline);
  // The handler holds the request, which owns the timer, so the two keep each other alive until
  // the wait fires or is cancelled. State is held weakly, so a waiting timer does not keep it
  // alive.
  p->timer->async_wait([w = weak_from_this(), p](const boost::system::error_code& ec) {
    auto st = w.lock();
    if (ec || !st || p->started) return;
    auto it = st->waiting.find(p->peer);
    if (it == st->waiting.end()) return;
    // Searched by pointer, as the request may stand anywhere in the queue: requeued requests go to
    // the front with older deadlines.
    auto pos = std::find(it->second.begin(), it->second.end(), p);
    if (pos == it->second.end()) return;
    it->second.erase(pos);
    // Empty queues have to go, because keep_alive and on_connection_closed take the mere presence
    // of the key as a sign of waiting requests.
    if (it->second.empty()) st->waiting.erase(it);
    st->unanswered.erase({p->peer, p->id.value});
    st->emit_later(RequestResponseOutboundFailure{p->peer, p->id, OutboundFailure{OutboundFailureKind::Timeout, {}}});
  });
}

// Hands out queued requests, oldest first, until the queue is empty or no connection has room.
// What remains stays queued for a later call, from a finished outbound stream, a new connection or
// another request, or until its timer fires.
void RequestResponse::State::dispatch(const PeerId& peer) {
  auto wit = waiting.find(peer);
  auto cit = peer_conns.find(peer);
  if (wit == waiting.end() || cit == peer_conns.end()) return;
  // Tasks start only after the tables are settled: a task may finish (and
  // come back here) before co_spawn returns.
  std::vector<std::pair<ConnectionPtr, std::shared_ptr<Pending>>> start;
  auto& queue = wit->second;
  while (!queue.empty()) {
    // The connection with the most room, a direct one before any relayed:
    // once hole punching has brought a direct connection up, requests
    // leave the relay (its circuits are limited, and it pays for them).
    PerConn* best = nullptr;
    // A direct connection with 5 active streams beats a relayed one with 0; between two direct
    // ones with 3 and 1, the one with 1 wins. On a tie the connection listed first is kept.
    auto better = [](const PerConn& a, const PerConn& b) {
      bool a_direct = !a.conn->endpoint().is_relayed(), b_direct = !b.conn->endpoint().is_relayed();
      if (a_direct != b_direct) return a_direct;
      return a.active < b.active;
    };
    for (auto id : cit->second) {
      auto& pc = conns.at(id);
      // Full connections are skipped before the comparison, so with a limit of 10, a direct one at
      // 10 gives way to a relayed one at 2.
      if (pc.conn->is_closing() || pc.active >= config.max_concurrent_streams) continue;
      if (!best || better(pc, *best)) best = &pc;
    }
    if (!best) break;
    auto p = queue.front();
    queue.pop_front();
    p->started = true;
    p->timer->cancel();
    // Counted here, not in the task, so the next round of the loop sees the new load and cannot
    // overfill the connection.
    ++best->active;
    start.emplace_back(best->conn, std::move(p));
  }
  if (queue.empty()) waiting.erase(wit);
  for (auto& [conn, p] : start) asio::co_spawn(ex, outbound(shared_from_this(), conn, p), asio::detached);
}

// Carries one request from stream opening to its event, or back to the queue. `self` keeps State
// alive across the suspensions, since a member coroutine holds only a bare `this`.
asio::awaitable<void> RequestResponse::State::outbound([[maybe_unused]] std::shared_ptr<State> self, ConnectionPtr conn,
                                                       std::shared_ptr<Pending> p) {
  // The cast truncates, so 0.9 ms left becomes 0 and counts as a timeout without opening a stream.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p->deadline - Clock::now());
  std::optional<OutboundFailure> failure;
  base::Bytes response;
  if (left.count() <= 0) {
    failure = OutboundFailure{OutboundFailureKind::Timeout, {}};
  } else {
    StreamOptions opts;
    opts.negotiation_timeout = left;
    auto opened = co_await conn->open_stream(protocols, opts);
    if (!opened) {
      auto kind = opened.error().root_kind();
      if (kind == Errc::unsupported_protocol)
        failure = OutboundFailure{OutboundFailureKind::UnsupportedProtocols, {}};
      else if (kind == Errc::timeout)
        failure = OutboundFailure{OutboundFailureKind::Timeout, {}};
      else if (conn->is_closing()) {
        // Nothing of the request left us: it waits for another connection
        // (the remote may have closed this one as idle a moment before, or
        // sent GoAway while we picked it).
        release(conn);
        // The stream's count was given back just before, and no event is emitted: the request
        // stays in `unanswered` and another `outbound` task will finish it.
        requeue(p);
        co_return;
      } else
        failure = OutboundFailure{OutboundFailureKind::Io, std::move(opened.error())};
    } else {
      Stream& s = *opened->stream;
      base::Status st;
      base::Result<base::Bytes> r;
      bool timed_out = false;
      {
        // Worked out again because opening the stream used up part of the time. When it runs out,
        // the reset makes the pending codec call fail.
        auto remaining = p->deadline - Clock::now();
        detail::Deadline d(ex, remaining, [&s] { s.reset(); });
        st = co_await codec->write_request(opened->protocol, s, p->request);
        // Closing our write side marks the end of the request before we wait for the response.
        if (st) st = co_await s.close_write();
        if (st) r = co_await codec->read_response(opened->protocol, s);
        // Read while the deadline object still exists, and tested first below: the reset it causes
        // would otherwise look like an I/O error.
        timed_out = d.fired();
      }
      if (timed_out)
        failure = OutboundFailure{OutboundFailureKind::Timeout, {}};
      else if (!st || !r) {
        // Part of the request may have reached the peer by now, so it fails instead of being
        // queued again, which could make the peer handle it twice.
        if (conn->is_closed())
          failure = OutboundFailure{OutboundFailureKind::ConnectionClosed, {}};
        else
          failure = OutboundFailure{OutboundFailureKind::Io, !st ? std::move(st.error()) : std::move(r.error())};
        s.reset();
      } else {
        response = std::move(*r);
      }
      opened->stream.reset();
    }
  }
  // The tables are settled before the sink is awaited: a slow sink then does not hold the stream's
  // place, and `release` before `dispatch` lets the next waiting request take it.
  unanswered.erase({p->peer, p->id.value});
  release(conn);
  dispatch(p->peer);
  if (failure) {
    kLog.debug("request {} to {} failed: {}", p->id.value, p->peer, failure->to_string());
    {
      RequestResponseOutboundFailure ev_{p->peer, p->id, std::move(*failure)};
      co_await sink(std::move(ev_));
    }
  } else {
    {
      RequestResponseMessage ev_{p->peer, conn->id(), OutboundResponse{p->id, std::move(response)}};
      co_await sink(std::move(ev_));
    }
  }
}

namespace {

// The inbound request's stream as its codec reads it: every byte read
// counts towards what the connection's requests and all of them hold, until
// `release` (the request answered or dropped) or the end of the meter. A
// read while the node holds more than its bound and the connection more
// than its share fails instead.
class MeteredStream final : public Stream {
 public:
  using State = RequestResponse::State;
  // Holds the inner stream by reference, so that stream must outlive the meter; `inbound` ends the
  // meter's scope before it destroys the stream.
  MeteredStream(Stream& inner, std::shared_ptr<State> state, ConnectionId conn, const PeerId& peer)
      : inner_(inner), state_(std::move(state)), conn_(conn), peer_(peer) {}
  ~MeteredStream() override { release(); }
  MeteredStream(const MeteredStream&) = delete;
  MeteredStream& operator=(const MeteredStream&) = delete;

  asio::awaitable<base::Result<size_t>> read_some(std::span<uint8_t> buf) override;
  asio::awaitable<base::Status> write_all(std::span<const uint8_t> data) override { return inner_.write_all(data); }
  asio::awaitable<base::Status> close_write() override { return inner_.close_write(); }
  void reset() override { inner_.reset(); }

  // Lets `inbound` report TooMuchHeld whatever error the codec made of the failed read.
  bool refused() const { return refused_; }
  void release();

 private:
  Stream& inner_;
  std::shared_ptr<State> state_;
  ConnectionId conn_;
  PeerId peer_;
  // What this stream has added to the two totals and not yet given back.
  size_t held_ = 0;
  bool refused_ = false;
};

}  // namespace

asio::awaitable<base::Result<size_t>> MeteredStream::read_some(std::span<uint8_t> buf) {
  auto& s = *state_;
  auto it = s.conns.find(conn_);
  // Once the connection has left the table, only this stream's own bytes can be compared with the
  // share.
  size_t conn_held = it == s.conns.end() ? held_ : it->second.request_bytes;
  // Both bounds must be exceeded. With a total of 1000 and a share of 250, when 1100 bytes are
  // held a connection with 300 is refused and one with 200 reads on. The test precedes the read,
  // so the last read let through may carry the total past the bound.
  if (s.request_bytes > s.config.max_inbound_request_bytes && conn_held > s.request_share()) {
    refused_ = true;
    s.held_full.bite(kLog, fmt::format("bytes held by inbound requests ({})", s.config.max_inbound_request_bytes),
                     fmt::format("refused a request of {} holding {} bytes of requests", peer_, conn_held));
    co_return base::fail(base::Error("the connection's requests hold more than their share").with_kind(Errc::limit));
  }
  auto n = co_await inner_.read_some(buf);
  if (n && *n > 0) {
    held_ += *n;
    s.request_bytes += *n;
    // Looked up again, as the connection may have closed during the read and left the first
    // iterator dangling.
    if (auto c = s.conns.find(conn_); c != s.conns.end()) c->second.request_bytes += *n;
  }
  co_return n;
}

// May be called twice: `inbound` calls it when the wait for the answer ends, and the destructor
// covers the paths that end earlier. Zeroing `held_` makes the second call do nothing.
void MeteredStream::release() {
  if (held_ == 0) return;
  auto& s = *state_;
  s.request_bytes -= std::min(s.request_bytes, held_);
  if (auto c = s.conns.find(conn_); c != s.conns.end())
    c->second.request_bytes -= std::min(c->second.request_bytes, held_);
  held_ = 0;
}

// Serves one inbound stream: reads the request, hands it to the sink, waits for the slot to
// change, writes the response and reports the outcome. on_inbound_stream has already counted the
// stream, so the path through here ends in `release`.
asio::awaitable<void> RequestResponse::State::inbound([[maybe_unused]] std::shared_ptr<State> self, ConnectionPtr conn,
                                                      NegotiatedStream ns) {
  InboundRequestId id{next_inbound++};
  Stream& s = *ns.stream;
  auto slot = std::make_shared<ResponseChannel::Slot>(ex);
  if (auto it = conns.find(conn->id()); it != conns.end()) {
    std::erase_if(it->second.slots, [](const auto& w) { return w.expired(); });
    // Registered before the first suspension, so a connection that closes while the request is
    // being read still marks the slot.
    it->second.slots.push_back(slot);
  }
  std::optional<InboundFailure> failure;
  {
    // One bound for reading the request, waiting for the answer and writing it.
    detail::Deadline d(ex, config.request_timeout, [&s, slot] {
      // The reset breaks off a read or write in progress, while the flag and the notify end a wait
      // for the application.
      s.reset();
      slot->gone = true;
      slot->signal.notify();
    });
    MeteredStream metered(s, self, conn->id(), conn->peer_id());
    auto req = co_await codec->read_request(ns.protocol, metered);
    if (!req) {
      slot->gone = true;
      // The deadline is asked first, because its reset also appears as a failed read.
      failure = d.fired()            ? InboundFailure{InboundFailureKind::Timeout, {}}
                : metered.refused() ? InboundFailure{InboundFailureKind::TooMuchHeld, {}}
                                    : InboundFailure{InboundFailureKind::Io, std::move(req.error())};
    } else {
      {
        RequestResponseMessage ev_{conn->peer_id(), conn->id(),
                                   InboundRequest{id, std::move(*req), ResponseChannel(slot)}};
        // The application may answer or drop the channel before the sink returns, so the loop
        // below tests the flags before it waits.
        co_await sink(std::move(ev_));
      }
      while (!slot->answered && !slot->omitted && !slot->gone) co_await slot->signal.wait();
      // The application has taken the request (or let it go).
      metered.release();
      if (slot->answered && !slot->gone) {
        slot->gone = true;
        // Written to the stream itself, not through the meter, whose bytes were given back above.
        auto st = co_await codec->write_response(ns.protocol, s, *slot->response);
        if (st) st = co_await s.close_write();
        if (!st)
          failure = d.fired()           ? InboundFailure{InboundFailureKind::Timeout, {}}
                    : conn->is_closed() ? InboundFailure{InboundFailureKind::ConnectionClosed, {}}
                                        : InboundFailure{InboundFailureKind::Io, std::move(st.error())};
      } else if (slot->omitted && !slot->gone) {
        slot->gone = true;
        failure = InboundFailure{InboundFailureKind::ResponseOmission, {}};
      } else {
        // Only `gone` is left to explain the wake-up, set by the deadline or by
        // on_connection_closed. An answer that came in just before either of them lands here too
        // and is not sent.
        failure = d.fired() ? InboundFailure{InboundFailureKind::Timeout, {}}
                            : InboundFailure{InboundFailureKind::ConnectionClosed, {}};
      }
    }
  }
  if (failure) s.reset();
  // The deadline's callback refers to this stream, so it is destroyed only after the scope holding
  // the deadline has ended.
  ns.stream.reset();
  release(conn);
  if (failure) {
    kLog.debug("inbound request {} from {} failed: {}", id.value, conn->peer_id(), failure->to_string());
    {
      RequestResponseInboundFailure ev_{conn->peer_id(), conn->id(), id, std::move(*failure)};
      co_await sink(std::move(ev_));
    }
  } else {
    {
      RequestResponseResponseSent ev_{conn->peer_id(), conn->id(), id};
      co_await sink(std::move(ev_));
    }
  }
}

void RequestResponse::on_connection_established(const ConnectionPtr& conn) {
  auto& s = *state_;
  // Both tables are filled before `dispatch`, which needs them to place requests that waited for
  // this connection.
  s.conns[conn->id()] = State::PerConn{conn, 0, {}};
  s.peer_conns[conn->peer_id()].push_back(conn->id());
  s.dispatch(conn->peer_id());
}

void RequestResponse::on_connection_closed(const ConnectionPtr& conn) {
  auto& s = *state_;
  if (auto it = s.conns.find(conn->id()); it != s.conns.end()) {
    // Whoever still holds a channel of this connection can no longer answer.
    for (auto& w : it->second.slots)
      if (auto slot = w.lock(); slot && !slot->gone) {
        // Wakes the inbound task, which then reports ConnectionClosed, and makes later
        // send_response calls hand the bytes back.
        slot->gone = true;
        slot->signal.notify();
      }
    // Tasks still running keep the connection through their own pointer; their later `release`
    // finds no entry and lowers nothing.
    s.conns.erase(it);
  }
  auto pit = s.peer_conns.find(conn->peer_id());
  if (pit != s.peer_conns.end()) {
    std::erase(pit->second, conn->id());
    if (pit->second.empty()) {
      s.peer_conns.erase(pit);
      // The remote may close a connection it found idle just as we queued
      // more: the waiting requests get a new connection within their time.
      if (s.waiting.contains(conn->peer_id()) && s.swarm) {
        auto dialled = s.swarm->dial(DialOpts::peer(conn->peer_id()));
        if (!dialled && dialled.error().kind != DialError::Kind::PeerCondition)
          s.fail_waiting(conn->peer_id(), OutboundFailure{OutboundFailureKind::ConnectionClosed, {}});
      }
    }
  }
}

void RequestResponse::on_inbound_stream(const ConnectionPtr& conn, NegotiatedStream stream) {
  auto& s = *state_;
  auto it = s.conns.find(conn->id());
  // The limit is shared with our own requests: with a limit of 10, 7 outbound streams leave room
  // for 3 inbound ones.
  if (it == s.conns.end() || it->second.active >= s.config.max_concurrent_streams) {
    kLog.debug("request-response: {} is at {} concurrent streams, refusing another", conn->peer_id(),
               s.config.max_concurrent_streams);
    stream.stream->reset();
    return;
  }
  // Raised before the spawn, as the task may finish and call `release` before co_spawn returns.
  ++it->second.active;
  asio::co_spawn(s.ex, s.inbound(state_, conn, std::move(stream)), asio::detached);
}

// A waiting request keeps all connections to its peer alive, even those without an active stream,
// so it does not lose the one it is waiting for.
bool RequestResponse::keep_alive(const ConnectionPtr& conn) const {
  auto it = state_->conns.find(conn->id());
  if (it != state_->conns.end() && it->second.active > 0) return true;
  return state_->waiting.contains(conn->peer_id());
}

// A failure without a peer cannot be matched to a queue. While a usable connection exists, the
// waiting requests only need a free stream, so a failed extra dial does not concern them.
void RequestResponse::on_dial_failure(const std::optional<PeerId>& peer, const DialError& error) {
  if (!peer || state_->usable_connection(*peer)) return;
  state_->fail_waiting(*peer, OutboundFailure{OutboundFailureKind::DialFailure, error.to_error()});
}

}  // namespace p2p
