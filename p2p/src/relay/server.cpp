/*
 * Answers relay requests from connected peers: a reservation lets others reach a peer through this
 * node, and a circuit joins a source's stream to one opened to a reserved destination. Each
 * inbound stream gets its own coroutine, which goes through serve to reserve or connect and shares
 * the slots, circuits and rate limiters in State. State has no lock, so whatever touches it has to
 * run one at a time on the swarm's executor. The serving coroutine shares ownership of State and
 * may outlast the Server, whose destructor sets `stopped`; no event is emitted after that.
 * on_registered must come before the first stream, as it supplies swarm and executor.
 */
#include "p2p/relay/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <functional>
#include <list>
#include <map>
#include <utility>

#include "base/log.hpp"
#include "relay/relay_common.hpp"
#include "core/signal.hpp"
#include "p2p/error.hpp"
#include "rate_limiter.hpp"
#include "core/deadline.hpp"
#include "swarm/tcp.hpp"

namespace p2p::relay {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The IP address a request comes from: the first of the connection's remote address.
std::optional<asio::ip::address> remote_ip(const ConnectionPtr& conn) {
  return tcp::first_ip(conn->endpoint().remote_address());
}

// One request class (reservations, or circuit sources): per peer and per IP address.
struct RequestLimiter {
  RequestLimiter(const RateLimit& peer, const RateLimit& ip)
      : per_peer(peer.limit, peer.interval), per_ip(ip.limit, ip.interval) {}
  detail::RateLimiter<PeerId> per_peer;
  detail::RateLimiter<asio::ip::address> per_ip;

  // The peer's allowance is taken first and not given back when the IP address is over its limit.
  // In the other direction, a peer over its own limit takes nothing from an address it may share
  // with others.
  bool try_take(const ConnectionPtr& conn, SteadyClock::time_point now) {
    if (!per_peer.try_take(conn->peer_id(), now)) return false;
    // A connection without an IP address is held to the peer limit alone.
    if (auto ip = remote_ip(conn); ip && !per_ip.try_take(*ip, now)) return false;
    return true;
  }
};

}  // namespace

// With both totals at zero, the `size() >= max` checks in reserve and connect hold even for empty
// tables, so reservations and circuits are refused before the rate limiters are asked.
ServerConfig ServerConfig::refusing() {
  ServerConfig c;
  c.max_reservations = 0;
  c.max_circuits = 0;
  return c;
}

// Slot timers hold State weakly: State owns the slots and they own the timers, so a strong
// reference in a timer's handler would be a cycle.
struct Server::State : std::enable_shared_from_this<Server::State> {
  // Both request classes get the same rates but count apart. At 30 per 120 s a peer may make 30
  // reservations and 30 circuit requests at once, then one of each every 4 s, if its address
  // allows as many.
  State(ServerConfig c, EventSink<ServerEvent> s)
      : config(c),
        sink(std::move(s)),
        reservation_rate(c.per_peer, c.per_ip),
        circuit_rate(c.per_peer, c.per_ip) {}

  ServerConfig config;
  EventSink<ServerEvent> sink;
  // Not owned, and null until on_registered; public_addrs and reserve use it without a check.
  Swarm* swarm = nullptr;
  asio::any_io_executor ex;
  bool stopped = false;

  // One reservation per connection; a RESERVE on a connection that holds
  // one renews it.
  struct Slot {
    ConnectionPtr conn;
    // Renewal moves this on. The expiry coroutine compares it with the clock, so a wait that
    // completed for an earlier deadline drops nothing.
    SteadyClock::time_point expires;
    std::unique_ptr<asio::steady_timer> timer;
  };
  std::map<ConnectionId, Slot> slots;
  RequestLimiter reservation_rate;

  struct Circuit {
    PeerId src;
    PeerId dst;
  };
  // A list, because each running connect keeps an iterator to its entry, which must stay valid
  // while other circuits come and go.
  std::list<Circuit> circuits;
  RequestLimiter circuit_rate;

  // Expired slots count until their timer's coroutine has dropped them.
  size_t reservations_of(const PeerId& peer) const {
    size_t n = 0;
    for (const auto& [id, s] : slots)
      if (s.conn->peer_id() == peer) ++n;
    return n;
  }
  // A circuit counts for both its ends, so a destination's share can be used up by circuits that
  // others opened to it. One from a peer to itself counts once.
  size_t circuits_of(const PeerId& peer) const {
    size_t n = 0;
    for (const auto& c : circuits)
      if (c.src == peer || c.dst == peer) ++n;
    return n;
  }
  // The connection of a live reservation of `peer`, the newest first.
  ConnectionPtr reserved_connection(const PeerId& peer) const {
    ConnectionPtr best;
    SteadyClock::time_point latest{};
    // Expiry is checked here because a slot stays in the table for a moment after its time, until
    // it is dropped.
    auto now = SteadyClock::now();
    for (const auto& [id, s] : slots)
      if (s.conn->peer_id() == peer && s.expires > now && !s.conn->is_closing() && s.expires > latest) {
        // Slots all get the same duration, so the latest expiry marks the one made or renewed
        // last. With no match the result is null, which connect answers with NoReservation.
        best = s.conn;
        latest = s.expires;
      }
    return best;
  }

  Limit limit() const {
    return Limit{static_cast<uint32_t>(config.max_circuit_duration.count()), config.max_circuit_bytes};
  }

  asio::awaitable<void> emit(ServerEvent ev) {
    if (!stopped) co_await sink(std::move(ev));
  }

  // Our addresses as the reservation tells them: each ending in our /p2p/,
  // none relayed.
  std::vector<Multiaddr> public_addrs() const {
    std::vector<Multiaddr> out;
    for (auto a : swarm->listen_addresses()) {
      if (a.has(Protocol::p2p_circuit)) continue;
      if (!a.peer_id()) a.push(Component::p2p(swarm->local_peer_id()));
      // Compared after our peer id is added, so an address listed both with and without it is told
      // once.
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
      if (out.size() == kMaxAddresses) break;
    }
    return out;
  }

  asio::awaitable<void> serve(ConnectionPtr conn, std::unique_ptr<Stream> stream);
  asio::awaitable<void> reserve(ConnectionPtr conn, std::unique_ptr<Stream> stream);
  asio::awaitable<void> connect(ConnectionPtr conn, std::unique_ptr<Stream> stream, PeerId dst);
  asio::awaitable<void> drop_slot(ConnectionId id);
  asio::awaitable<void> deny(Stream& s, const PeerId& src, const PeerId& dst, Status status, const std::string& why);
};

namespace {

// Errors are dropped: the request is over whether or not the status arrives, and callers go on to
// emit their event.
asio::awaitable<void> answer(Stream& s, Status status) {
  auto wire = HopMessage::status_only(status).encode();
  if (auto st = co_await write_message(s, wire); st) (void)co_await s.close_write();
}

// Carries bytes from `from` to `to` until `from` ends, at most `budget` of
// them; past it, or on any error, `cut` is called with the reason.
asio::awaitable<void> pump(Stream& from, Stream& to, uint64_t budget, const std::function<void(base::Error)>& cut) {
  std::array<uint8_t, 16 * 1024> buf;
  uint64_t carried = 0;
  for (;;) {
    auto n = co_await from.read_some(buf);
    if (!n) {
      cut(base::Error("relayed stream failed", std::move(n.error())));
      co_return;
    }
    // A read of zero bytes is the end of the stream. It is passed on as a half-close without
    // `cut`, so the other direction can still finish.
    if (*n == 0) {
      (void)co_await to.close_write();
      co_return;
    }
    size_t take = *n;
    // A budget of 0 means no limit. With 100000 and full reads of 16384, six reads carry 98304;
    // the seventh is trimmed to 1696 bytes, which are still delivered before the cut. Reaching the
    // budget exactly does not cut; the next byte does.
    bool over = budget != 0 && carried + take > budget;
    if (over) take = static_cast<size_t>(budget - carried);
    if (take > 0) {
      auto st = co_await to.write_all(std::span<const uint8_t>(buf.data(), take));
      if (!st) {
        cut(base::Error("relayed stream failed", std::move(st.error())));
        co_return;
      }
      carried += take;
    }
    if (over) {
      cut(base::Error(fmt::format("circuit carried its limit of {} bytes", budget)).with_kind(Errc::data_limit));
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> Server::State::serve(ConnectionPtr conn, std::unique_ptr<Stream> stream) {
  // Keeps State alive across the awaits below, during which the Server may be destroyed.
  auto self = shared_from_this();
  base::Result<HopMessage> msg;
  {
    Stream& s = *stream;
    // On timeout the reset makes the pending read fail, which ends the wait. The scope confines
    // the deadline to the request, since a circuit may use this stream for much longer.
    p2p::detail::Deadline d(ex, config.stream_timeout, [&s] { s.reset(); });
    msg = co_await read_hop(s);
  }
  if (stopped) co_return;
  if (!msg) {
    kLog.debug("hop request from {} failed: {}", conn->peer_id(), msg.error().to_string());
    // Only a malformed message is answered. Other failures, such as a stream the deadline has
    // reset, just end the request.
    if (msg.error().kind() == Errc::malformed) co_await answer(*stream, Status::MalformedMessage);
    co_return;
  }
  // A circuit over a circuit would let peers chain relays through us.
  if (conn->endpoint().is_relayed() && msg->type != HopType::Status) {
    co_await answer(*stream, Status::PermissionDenied);
    if (msg->type == HopType::Reserve) {
      ServerEvent ev{ReservationDenied{conn->peer_id(), Status::PermissionDenied}};
      co_await emit(std::move(ev));
    } else {
      // Relies on read_hop yielding a Connect only with its peer set, as does the dispatch below.
      ServerEvent ev{CircuitDenied{conn->peer_id(), msg->peer->id, Status::PermissionDenied}};
      co_await emit(std::move(ev));
    }
    co_return;
  }
  switch (msg->type) {
    case HopType::Reserve:
      co_await reserve(std::move(conn), std::move(stream));
      break;
    case HopType::Connect:
      co_await connect(std::move(conn), std::move(stream), msg->peer->id);
      break;
    case HopType::Status:
      // A Status is an answer, never a request, so it is turned down here even from a relayed
      // connection.
      co_await answer(*stream, Status::UnexpectedMessage);
      break;
  }
}

asio::awaitable<void> Server::State::reserve(ConnectionPtr conn, std::unique_ptr<Stream> stream) {
  const PeerId peer = conn->peer_id();
  const bool renewal = slots.contains(conn->id());
  std::optional<std::string> refusal;
  // A renewal skips both counts because it takes no new slot, but it still costs rate. The rate
  // limiter comes last, so a request refused by a count uses up no allowance.
  if (!renewal && slots.size() >= config.max_reservations)
    refusal = fmt::format("reservations in total ({})", config.max_reservations);
  else if (!renewal && reservations_of(peer) >= config.max_reservations_per_peer)
    refusal = fmt::format("reservations per peer ({})", config.max_reservations_per_peer);
  else if (!reservation_rate.try_take(conn, SteadyClock::now()))
    refusal = "reservation rate per peer or per IP address";
  if (refusal) {
    kLog.debug("reservation of {} refused: {}", peer, *refusal);
    co_await answer(*stream, Status::ReservationRefused);
    ServerEvent ev{ReservationDenied{peer, Status::ReservationRefused}};
    co_await emit(std::move(ev));
    co_return;
  }
  // The slot is taken before the answer goes out, so that requests racing
  // this one see it.
  auto& slot = slots[conn->id()];
  slot.conn = conn;
  slot.expires = SteadyClock::now() + config.reservation_duration;
  if (!slot.timer) slot.timer = std::make_unique<asio::steady_timer>(ex);
  // On a renewal this cancels the wait for the old deadline, whose handler then returns on `ec`.
  slot.timer->expires_at(slot.expires);
  slot.timer->async_wait([w = weak_from_this(), id = conn->id(), peer](const boost::system::error_code& ec) {
    auto st = w.lock();
    if (ec || !st || st->stopped) return;
    // Dropping the slot and emitting have to be awaited, which a plain handler cannot do.
    asio::co_spawn(
        st->ex,
        [st, id, peer]() -> asio::awaitable<void> {
          auto it = st->slots.find(id);
          // Checked again because the slot may have been erased or renewed between the timer
          // firing and this coroutine running.
          if (it == st->slots.end() || it->second.expires > SteadyClock::now()) co_return;
          co_await st->drop_slot(id);
          ServerEvent ev{ReservationExpired{peer}};
          co_await st->emit(std::move(ev));
        },
        asio::detached);
  });

  Reservation res;
  // The peer is told a wall-clock time, while the slot itself runs on the steady clock, so setting
  // the system clock does not change when it is freed. 3600 s granted at 1700000000 reads
  // 1700003600.
  res.expire = unix_now() + static_cast<uint64_t>(config.reservation_duration.count());
  res.addrs = public_addrs();
  res.voucher = Voucher{swarm->local_peer_id(), peer, res.expire}.seal(swarm->keypair());
  HopMessage ok = HopMessage::status_only(Status::Ok);
  ok.reservation = std::move(res);
  ok.limit = limit();
  auto wire = ok.encode();
  auto st = co_await write_message(*stream, wire);
  if (st) st = co_await stream->close_write();
  if (stopped) co_return;
  if (!st) {
    kLog.debug("reservation answer to {} failed: {}", peer, st.error().to_string());
    // A peer that never got its first answer does not know of the slot, so it is freed. After a
    // failed renewal the slot stays, with its new expiry.
    if (!renewal) co_await drop_slot(conn->id());
    co_return;
  }
  kLog.debug("reservation of {} {} until {}", peer, renewal ? "renewed" : "accepted", ok.reservation->expire);
  ServerEvent ev{ReservationAccepted{peer, renewal}};
  co_await emit(std::move(ev));
}

// Answers before emitting, so a slow sink does not delay the peer. The references point into the
// caller's frame, which has to await this call.
asio::awaitable<void> Server::State::deny(Stream& s, const PeerId& src, const PeerId& dst, Status status,
                                          const std::string& why) {
  kLog.debug("circuit {} -> {} refused: {}", src, dst, why);
  co_await answer(s, status);
  ServerEvent ev{CircuitDenied{src, dst, status}};
  co_await emit(std::move(ev));
}

asio::awaitable<void> Server::State::drop_slot(ConnectionId id) {
  auto it = slots.find(id);
  if (it == slots.end()) co_return;
  // Copied out because the erase destroys the slot, along with its timer. The connection is
  // notified after the erase, so that keep_alive already finds the slot gone.
  auto conn = it->second.conn;
  slots.erase(it);
  conn->keep_alive_changed();
}

asio::awaitable<void> Server::State::connect(ConnectionPtr conn, std::unique_ptr<Stream> stream, PeerId dst) {
  auto self = shared_from_this();
  const PeerId src = conn->peer_id();
  // Refusals are answered in one place, after the checks.
  std::optional<std::pair<Status, std::string>> refusal;
  ConnectionPtr dst_conn;
  // The reservation is looked up last, so asking for a peer without one still costs the source
  // rate.
  if (circuits.size() >= config.max_circuits)
    refusal.emplace(Status::ResourceLimitExceeded, fmt::format("circuits in total ({})", config.max_circuits));
  else if (circuits_of(src) >= config.max_circuits_per_peer || circuits_of(dst) >= config.max_circuits_per_peer)
    refusal.emplace(Status::ResourceLimitExceeded, fmt::format("circuits per peer ({})", config.max_circuits_per_peer));
  else if (!circuit_rate.try_take(conn, SteadyClock::now()))
    refusal.emplace(Status::ResourceLimitExceeded, "circuit rate per peer or per IP address");
  else if (!(dst_conn = reserved_connection(dst)))
    refusal.emplace(Status::NoReservation, "no reservation");
  if (refusal) {
    co_await deny(*stream, src, dst, refusal->first, refusal->second);
    co_return;
  }
  // Counted from here, while the destination is asked.
  auto circuit = circuits.insert(circuits.end(), Circuit{src, dst});
  // Uncounts the circuit on every way out of this coroutine, early returns included. `self` is
  // declared earlier and so destroyed later, which keeps the list alive for the erase.
  struct Release {
    std::list<Circuit>& list;
    std::list<Circuit>::iterator it;
    ~Release() { list.erase(it); }
  } release{circuits, circuit};

  StreamOptions opts;
  opts.negotiation_timeout = config.stream_timeout;
  std::vector<std::string> protos{std::string(kStopProtocol)};
  auto opened = co_await dst_conn->open_stream(std::move(protos), opts);
  if (stopped) co_return;
  if (!opened) {
    auto why = "stop stream: " + opened.error().to_string();
    co_await deny(*stream, src, dst, Status::ConnectionFailed, why);
    co_return;
  }
  // Refers into `opened`, which lives in this frame until both pumps have ended.
  auto& dst_stream = *opened->stream;
  base::Result<StopMessage> reply;
  {
    // One timeout covers sending the request and waiting for the reply.
    p2p::detail::Deadline d(ex, config.stream_timeout, [&dst_stream] { dst_stream.reset(); });
    auto wire = StopMessage::connect(src, limit()).encode();
    auto st = co_await write_message(dst_stream, wire);
    if (st)
      reply = co_await read_stop(dst_stream);
    else
      reply = std::unexpected(std::move(st.error()));
  }
  if (stopped) co_return;
  // A failed read, a CONNECT in place of a status and a status other than Ok all reach the source
  // as ConnectionFailed; the log holds the difference.
  if (!reply || reply->type != StopType::Status || reply->status != Status::Ok) {
    auto why = !reply ? reply.error().to_string()
                      : fmt::format("destination answered {}",
                                    reply->status ? status_name(*reply->status) : std::string_view("CONNECT"));
    dst_stream.reset();
    co_await deny(*stream, src, dst, Status::ConnectionFailed, why);
    co_return;
  }
  HopMessage ok = HopMessage::status_only(Status::Ok);
  ok.limit = limit();
  auto wire = ok.encode();
  if (auto st = co_await write_message(*stream, wire); !st) {
    // The source cannot be told, so only the destination's side is torn down. No event is due, as
    // CircuitOpened has not gone out.
    dst_stream.reset();
    co_return;
  }
  kLog.debug("circuit {} -> {} opened", src, dst);
  {
    ServerEvent ev{CircuitOpened{src, dst}};
    // Awaited before bytes are carried, so CircuitOpened precedes CircuitClosed, and a slow sink
    // holds up the circuit.
    co_await emit(std::move(ev));
  }

  // The two streams are one connection now, until the data limit (each
  // way), the time limit, or either end cuts it.
  Stream& a = *stream;
  Stream& b = dst_stream;
  std::optional<base::Error> cut_reason;
  const std::function<void(base::Error)> cut = [&a, &b, &cut_reason](base::Error why) {
    // The first reason wins: the resets below make the pumps fail in turn, and those errors must
    // not replace it.
    if (!cut_reason) cut_reason = std::move(why);
    a.reset();
    b.reset();
  };
  struct Done {
    explicit Done(const asio::any_io_executor& e) : signal(e) {}
    bool finished = false;
    p2p::detail::Signal signal;
  };
  // The reverse pump uses references into this frame, so the frame must not end before `finished`
  // is set. Done itself is shared, so it stays valid while that coroutine winds up.
  auto back = std::make_shared<Done>(ex);
  {
    p2p::detail::Deadline limit_timer(ex, config.max_circuit_duration, [&cut, this] {
      cut(base::Error(fmt::format("circuit reached its limit of {} s", config.max_circuit_duration.count()))
              .with_kind(Errc::duration_limit));
    });
    const uint64_t budget = config.max_circuit_bytes;
    // Each direction counts its own bytes: with a budget of 1000 the circuit can carry 2000 in
    // all.
    asio::co_spawn(
        ex,
        [&b, &a, budget, &cut, back]() -> asio::awaitable<void> {
          co_await pump(b, a, budget, cut);
          back->finished = true;
          back->signal.notify();
        },
        asio::detached);
    co_await pump(a, b, budget, cut);
    while (!back->finished) co_await back->signal.wait();
  }
  kLog.debug("circuit {} -> {} closed{}", src, dst, cut_reason ? ": " + cut_reason->to_string() : "");
  // Without a reason, both ends closed in the ordinary way.
  ServerEvent ev{CircuitClosed{src, dst, std::move(cut_reason)}};
  co_await emit(std::move(ev));
}

Server::Server(ServerConfig config, EventSink<ServerEvent> sink)
    : state_(std::make_shared<State>(config, std::move(sink))) {}

// Coroutines in flight are not cancelled; they see the flag when they next check it.
Server::~Server() { state_->stopped = true; }

std::vector<std::string> Server::protocols() const { return {std::string(kHopProtocol)}; }

void Server::on_registered(Swarm& swarm) {
  state_->swarm = &swarm;
  state_->ex = swarm.executor();
}

// Erasing an id without a slot does nothing, so connections that never reserved need no check. No
// ReservationExpired is emitted here.
void Server::on_connection_closed(const ConnectionPtr& conn) {
  // The reservation lives only as long as the connection it was made on.
  state_->slots.erase(conn->id());
}

void Server::on_inbound_stream(const ConnectionPtr& conn, NegotiatedStream stream) {
  asio::co_spawn(state_->ex, state_->serve(conn, std::move(stream.stream)), asio::detached);
}

// An expired slot not yet dropped no longer keeps its connection.
bool Server::keep_alive(const ConnectionPtr& conn) const {
  auto it = state_->slots.find(conn->id());
  return it != state_->slots.end() && it->second.expires > SteadyClock::now();
}

const ServerConfig& Server::config() const { return state_->config; }
size_t Server::reservations() const { return state_->slots.size(); }
// Includes circuits whose destination is still being asked.
size_t Server::circuits() const { return state_->circuits.size(); }

}  // namespace p2p::relay
