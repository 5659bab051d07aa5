/*
 * Dials peers through relays and listens for the connections a relay brings in. Client passes
 * calls and swarm callbacks on to a shared State, whose coroutines do the work and can outlive the
 * Client. listen() starts a keep_reservation task that reserves, announces addresses and waits to
 * renew; a relay's stop stream goes to accept_circuit, and both feed the listener's queue, which
 * next() drains. An outbound dial finds or makes a direct connection to the relay, sends a hop
 * CONNECT and upgrades that same stream. Callbacks carry no results to waiting tasks: they cancel
 * a timer, and the woken task looks at the shared state again. on_registered() has to come before
 * listen() and dial(), which refuse to work without a swarm.
 */
#include "p2p/relay/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <list>
#include <unordered_map>

#include "base/log.hpp"
#include "relay/relay_common.hpp"
#include "core/signal.hpp"
#include "p2p/connection.hpp"
#include "p2p/error.hpp"
#include "p2p/noise.hpp"
#include "p2p/upgrade.hpp"
#include "core/deadline.hpp"

namespace p2p::relay {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Seconds of a reservation we plan by, however far off its expiry.
constexpr uint64_t kLongestReservationWait = 86400;

// Clamped at zero, so a deadline already past does not turn into a negative timeout. The cast
// truncates: 0.9 ms left counts as 0.
std::chrono::milliseconds left_until(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// Errc::refused lets a caller tell a relay that said no from one that could not be reached.
base::Error refused(std::string_view what, Status status) {
  return base::Error(fmt::format("relay refused the {}: {}", what, status_name(status))).with_kind(Errc::refused);
}

// A relay connection's own address, ending in the relay's /p2p/, then /p2p-circuit.
Multiaddr circuit_base(const ConnectionPtr& relay_conn) {
  // Any peer id is taken off before the connection's own is pushed, so the relay is named once: X
  // or X/p2p/R both become X/p2p/R/p2p-circuit.
  auto a = relay_conn->endpoint().remote_address().without_peer_id();
  a.push(Component::p2p(relay_conn->peer_id()));
  a.push(*Component::bare(Protocol::p2p_circuit));
  return a;
}

}  // namespace

// Splits the address at its first /p2p-circuit. A/p2p/R/p2p-circuit/p2p/D gives relay_addr
// A/p2p/R, relay R and dst D. Without the last /p2p/D, dst stays empty: listen() takes that form,
// dial() refuses it.
base::Result<CircuitAddress> CircuitAddress::parse(const Multiaddr& addr) {
  auto unsupported = [&addr](std::string_view why) {
    return std::unexpected(base::Error(fmt::format("not a relay circuit address: {} ({})", addr, why)).with_kind(Errc::unsupported));
  };
  auto cs = addr.components();
  // The first match is the one that counts. In R/p2p-circuit/p2p/S/p2p-circuit something follows
  // S, so a circuit through two relays is refused below.
  auto circuit = std::find_if(cs.begin(), cs.end(), [](const Component& c) { return c.protocol() == Protocol::p2p_circuit; });
  if (circuit == cs.end()) return unsupported("no /p2p-circuit");
  // The test against begin() has to come first, since std::prev of begin() is undefined.
  if (circuit == cs.begin() || std::prev(circuit)->protocol() != Protocol::p2p)
    return unsupported("no /p2p/ naming the relay before /p2p-circuit");
  Multiaddr relay_addr;
  for (auto it = cs.begin(); it != circuit; ++it) relay_addr.push(*it);
  std::optional<PeerId> dst;
  auto rest = std::next(circuit);
  if (rest != cs.end()) {
    if (rest->protocol() != Protocol::p2p || std::next(rest) != cs.end())
      return unsupported("only /p2p/ of the peer behind the relay may follow /p2p-circuit");
    dst = rest->peer_id();
  }
  // The component before the circuit was checked to be a /p2p/ above, which is why its peer id is
  // dereferenced without another test.
  return CircuitAddress{std::move(relay_addr), *std::prev(circuit)->peer_id(), std::move(dst)};
}

namespace {

// Listens through one relay: keeps the reservation and takes the relayed
// connections it brings.
struct RelayListener final : TransportListener, std::enable_shared_from_this<RelayListener> {
  RelayListener(const asio::any_io_executor& ex, CircuitAddress a) : addr(std::move(a)), wake(ex), timer(ex) {}

  CircuitAddress addr;
  // Filled by push() and drained by next(), in order.
  std::deque<TransportListenerEvent> queue;
  p2p::detail::Signal wake;  // for next()
  asio::steady_timer timer;  // the reservation task's waits
  // Set once and not cleared again. It ends both next() and the loop in keep_reservation.
  bool closed = false;
  // The connection the reservation is held on, while it holds.
  ConnectionPtr reserved;
  // The list last given to announce(), against which the next one is compared.
  std::vector<Multiaddr> announced;
  // Inbound connections being upgraded or queued for the swarm.
  size_t pending_inbound = 0;

  asio::awaitable<base::Result<TransportListenerEvent>> next() override {
    // Keeps the listener alive while this coroutine is suspended, even if the caller lets go of
    // it.
    auto self = shared_from_this();
    while (queue.empty() && !closed) co_await wake.wait();
    // Tested before the queue is served, so events still queued at closing are dropped, not
    // delivered. Connections among them have no other taker and are aborted first.
    if (closed) {
      for (auto& ev : queue)
        if (auto* a = std::get_if<TransportListenerEvent::Accepted>(&ev.value)) a->connection->abort();
      queue.clear();
      co_return std::unexpected(base::Error("relay listener closed").with_kind(Errc::closed));
    }
    auto ev = std::move(queue.front());
    queue.pop_front();
    // Gives back the slot accept_circuit took. A connection thus counts as pending through its
    // upgrade and its time in the queue, until the swarm takes it.
    if (std::holds_alternative<TransportListenerEvent::Accepted>(ev.value)) --pending_inbound;
    co_return ev;
  }

  // The flag is set before either side is woken, so both see it. Cancelling the timer does nothing
  // while the reservation task is inside reserve(), which is why that task also tests closed after
  // the call.
  void close() override {
    if (closed) return;
    closed = true;
    timer.cancel();
    wake.notify();
  }

  void push(TransportListenerEvent ev) {
    queue.push_back(std::move(ev));
    wake.notify();
  }

  // Announces what is new in `addrs` and withdraws what is gone.
  void announce(std::vector<Multiaddr> addrs) {
    // With A and B announced and B and C given, A expires, C is new and B causes no event. Both
    // loops need the old list, so announced is replaced only after them.
    for (const auto& a : announced)
      if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) push({TransportListenerEvent::AddressExpired{a}});
    for (const auto& a : addrs)
      if (std::find(announced.begin(), announced.end(), a) == announced.end()) push({TransportListenerEvent::NewAddress{a}});
    announced = std::move(addrs);
  }

  // The reservation no longer holds.
  void lose_reservation() {
    // An empty list expires whatever is announced. With nothing announced and nothing reserved the
    // whole call has no effect, so it may be repeated.
    announce({});
    // reserved is cleared before the connection is told, so that Client::keep_alive no longer
    // counts this listener when asked again.
    if (auto c = std::exchange(reserved, nullptr)) c->keep_alive_changed();
  }
};

// A task waiting for a connection to a relay.
struct ConnectionWaiter {
  ConnectionWaiter(const asio::any_io_executor& ex, PeerId p) : peer(std::move(p)), timer(ex) {}
  PeerId peer;
  // Set by on_dial_failure before it cancels the timer, and read by connect_to_relay once it
  // wakes.
  std::optional<std::string> failure;
  // Does two jobs: it expires at the deadline, and cancelling it earlier is the signal to look
  // again.
  asio::steady_timer timer;
};

// What a successful reserve() yields: the connection the request went over and an answer whose
// reservation is known to be set.
struct Reserved {
  ConnectionPtr conn;
  HopMessage answer;
};

}  // namespace

// Owned through shared_ptr because its coroutines hold on to it with shared_from_this() while
// suspended. After a wait they have to test stopped before they touch the swarm, which may be gone
// by then.
struct Client::State : std::enable_shared_from_this<Client::State> {
  State(ClientConfig c, NoiseConfig n, EventSink<ClientEvent> s) : config(c), noise(std::move(n)), sink(std::move(s)) {}

  ClientConfig config;
  NoiseConfig noise;
  EventSink<ClientEvent> sink;
  // Null until on_registered(); Client::dial and Client::listen refuse while it is.
  Swarm* swarm = nullptr;
  asio::any_io_executor ex;
  bool stopped = false;
  // listen() adds an entry, and the listener's own keep_reservation task removes it when it ends.
  std::list<std::shared_ptr<RelayListener>> listeners;
  // Entries belong to running connect_to_relay calls, which take them out again on return.
  std::list<std::shared_ptr<ConnectionWaiter>> waiters;
  // Relays we are talking to (connecting, opening a hop stream): their
  // connections stay open meanwhile, however idle they look.
  std::unordered_map<PeerId, size_t> in_use;

  // Counts one user of a relay for as long as the object lives. An entry exists only while its
  // count is above zero, so keep_alive can simply ask whether the key is there. Two dials through
  // R make the count 2; the first to end leaves 1 and R stays in use, the second erases it.
  struct InUse {
    State& st;
    PeerId relay;
    InUse(State& s, PeerId r) : st(s), relay(std::move(r)) { ++st.in_use[relay]; }
    ~InUse() {
      auto it = st.in_use.find(relay);
      if (--it->second == 0) st.in_use.erase(it);
      // Comes after the count is lowered, so connections that ask keep_alive again get the new
      // answer. Once stopped, the swarm is not touched.
      if (st.stopped || !st.swarm) return;
      for (const auto& c : st.swarm->connections_to(relay)) c->keep_alive_changed();
    }
  };

  // The sink is awaited, so the caller is suspended here and has to test its own conditions again
  // afterwards.
  asio::awaitable<void> emit(ClientEvent ev) {
    if (!stopped) co_await sink(std::move(ev));
  }

  // A direct connection to the relay: one already open, or a fresh dial.
  asio::awaitable<base::Result<ConnectionPtr>> connect_to_relay(const CircuitAddress& addr,
                                                                SteadyClock::time_point deadline);
  // Opens a hop stream to the relay and sends `request`; the answer and the stream.
  asio::awaitable<base::Result<std::pair<HopMessage, std::unique_ptr<Stream>>>> hop(const ConnectionPtr& conn,
                                                                                    const HopMessage& request,
                                                                                    SteadyClock::time_point deadline);
  // A refusal's code goes to `refusal` as well as into the error.
  asio::awaitable<base::Result<Reserved>> reserve(const CircuitAddress& addr, std::optional<Status>& refusal);
  asio::awaitable<void> keep_reservation(std::shared_ptr<RelayListener> l);
  asio::awaitable<void> accept_circuit(ConnectionPtr conn, std::unique_ptr<Stream> stream);
  asio::awaitable<base::Result<std::shared_ptr<MuxedConnection>>> dial(Multiaddr addr, std::optional<PeerId> expected,
                                                                       std::chrono::milliseconds timeout);
};

asio::awaitable<base::Result<ConnectionPtr>> Client::State::connect_to_relay(const CircuitAddress& addr,
                                                                             SteadyClock::time_point deadline) {
  auto self = shared_from_this();
  // Closing connections cannot carry a new request, and a relayed one is not a direct path to the
  // relay, so both are passed over.
  auto find = [&]() -> ConnectionPtr {
    for (auto& c : swarm->connections_to(addr.relay))
      if (!c->is_closing() && !c->endpoint().is_relayed()) return c;
    return nullptr;
  };
  if (auto c = find()) co_return c;
  // Listed before the dial starts, so a failure reported while swarm->dial is still running is
  // recorded and not missed.
  auto waiter = std::make_shared<ConnectionWaiter>(ex, addr.relay);
  waiters.push_back(waiter);
  // Takes the waiter off the list on whichever path the coroutine ends.
  struct Unlist {
    std::list<std::shared_ptr<ConnectionWaiter>>& list;
    std::shared_ptr<ConnectionWaiter> w;
    ~Unlist() { list.remove(w); }
  } unlist{waiters, waiter};
  // A relay named by its peer id alone is dialled at the addresses we know for it.
  bool by_id = addr.relay_addr.components().size() == 1;
  // relay_addr includes the relay's own /p2p/, so a single component means there is no address in
  // it to dial.
  auto dialled = swarm->dial(by_id ? DialOpts::peer(addr.relay) : DialOpts::address(addr.relay_addr));
  if (!dialled)
    co_return std::unexpected(base::Error(fmt::format("cannot dial the relay {}: {}", addr.relay, dialled.error().message))
                                  .with_kind(Errc::relay_unreachable));
  // Set once for the whole loop: cancel() ends a pending wait but leaves the expiry as it was, so
  // repeated wake-ups do not move the deadline.
  waiter->timer.expires_at(deadline);
  for (;;) {
    // Stopped, the swarm may be gone already: it is not asked again.
    if (stopped) co_return std::unexpected(base::Error("relay client stopped").with_kind(Errc::closed));
    // Asked before the failure and the deadline, so a connection that exists wins over a failed
    // dial or a deadline just passed. It need not come from the dial above.
    if (auto c = find()) co_return c;
    if (waiter->failure)
      co_return std::unexpected(base::Error(fmt::format("cannot reach the relay {}: {}", addr.relay, *waiter->failure))
                                    .with_kind(Errc::relay_unreachable));
    if (SteadyClock::now() >= deadline)
      co_return std::unexpected(
          base::Error(fmt::format("connecting to the relay {} timed out", addr.relay)).with_kind(Errc::timeout));
    // as_tuple returns a cancelled wait as a value where it would otherwise throw. The error code
    // is ignored, because the tests at the top of the loop find out why it woke.
    co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// One deadline covers opening the stream, writing and reading. With 10 s to go and 3 s spent on
// opening, 7 s are left for the exchange.
asio::awaitable<base::Result<std::pair<HopMessage, std::unique_ptr<Stream>>>> Client::State::hop(
    const ConnectionPtr& conn, const HopMessage& request, SteadyClock::time_point deadline) {
  auto self = shared_from_this();
  StreamOptions opts;
  opts.negotiation_timeout = left_until(deadline);
  std::vector<std::string> protos{std::string(kHopProtocol)};
  auto opened = co_await conn->open_stream(std::move(protos), opts);
  if (!opened) co_return base::fail("cannot open a hop stream to the relay", std::move(opened.error()));
  auto stream = std::move(opened->stream);
  base::Result<HopMessage> answer;
  bool timed_out = false;
  {
    Stream& s = *stream;
    // Resets the stream when time runs out. The block ends the deadline's life before the stream
    // is moved to the caller, where a late reset would hit a stream in use.
    p2p::detail::Deadline d(ex, left_until(deadline), [&s] { s.reset(); });
    auto wire = request.encode();
    auto st = co_await write_message(s, wire);
    if (st)
      answer = co_await read_hop(s);
    else
      answer = std::unexpected(std::move(st.error()));
    timed_out = d.fired();
  }
  // Tested before the answer, since the reset also shows up as a read or write error and would
  // hide the timeout. An answer that came in just as the deadline fired is dropped too, its stream
  // being reset.
  if (timed_out) co_return std::unexpected(base::Error("the relay did not answer in time").with_kind(Errc::timeout));
  if (!answer) co_return base::fail("no answer from the relay", std::move(answer.error()));
  if (answer->type != HopType::Status)
    co_return std::unexpected(base::Error("the relay answered with something other than a status").with_kind(Errc::malformed));
  // The stream goes back with the answer because after a CONNECT it becomes the circuit itself.
  co_return std::make_pair(std::move(*answer), std::move(stream));
}

asio::awaitable<base::Result<Reserved>> Client::State::reserve(const CircuitAddress& addr,
                                                              std::optional<Status>& refusal) {
  auto self = shared_from_this();
  // Shared by connecting and the hop exchange, so a slow connection leaves less time for the
  // request.
  auto deadline = SteadyClock::now() + config.stream_timeout;
  // Taken before connecting, so that a fresh connection does not count as idle before its hop
  // stream is open.
  InUse using_relay(*this, addr.relay);
  auto conn = co_await connect_to_relay(addr, deadline);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  auto request = HopMessage::reserve();
  auto r = co_await hop(*conn, request, deadline);
  if (!r) co_return std::unexpected(std::move(r.error()));
  auto& [answer, stream] = *r;
  (void)co_await stream->close_write();
  // The stream operations above suspend, and the voucher check below uses the swarm.
  if (stopped) co_return std::unexpected(base::Error("relay client stopped").with_kind(Errc::closed));
  if (answer.status != Status::Ok) {
    // Set on this path alone: an empty refusal tells keep_reservation that the attempt failed for
    // another reason than the relay's no.
    refusal = answer.status;
    co_return std::unexpected(refused("reservation", *answer.status));
  }
  if (!answer.reservation) co_return std::unexpected(base::Error("the relay accepted without a reservation").with_kind(Errc::malformed));
  // An expiry equal to the present second already counts as past.
  if (answer.reservation->expire <= unix_now())
    co_return std::unexpected(base::Error("the relay's reservation has already expired").with_kind(Errc::malformed));
  // The voucher only vouches; a relay whose voucher does not check out still relays.
  if (answer.reservation->voucher) {
    auto v = Voucher::open(*answer.reservation->voucher);
    if (!v || v->relay != addr.relay || v->peer != swarm->local_peer_id())
      kLog.debug("relay {} sent a voucher that does not check out", addr.relay);
  }
  co_return Reserved{std::move(*conn), std::move(answer)};
}

// Runs for the life of one listener. Each pass reserves, announces the addresses and sleeps until
// renewal or loss; a failed pass withdraws the addresses and backs off.
asio::awaitable<void> Client::State::keep_reservation(std::shared_ptr<RelayListener> l) {
  auto self = shared_from_this();
  auto retry = config.retry_first;
  bool held_before = false;
  while (!l->closed && !stopped) {
    std::optional<Status> status;
    auto r = co_await reserve(l->addr, status);
    // The listener may have been closed during reserve(), when no timer wait was pending for
    // close() to cut short.
    if (l->closed || stopped) break;
    if (!r) {
      kLog.debug("reservation with {} failed: {}", l->addr.relay, r.error().to_string());
      // A failed renewal gives up the old reservation as well, and its addresses are withdrawn
      // before the failure is reported.
      l->lose_reservation();
      held_before = false;
      {
        ClientEvent ev{RelayReservationFailed{l->addr.relay, status, std::move(r.error())}};
        co_await emit(std::move(ev));
      }
      l->timer.expires_after(retry);
      co_await l->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // With retry_first 5 s and retry_max 60 s the waits are 5, 10, 20, 40, 60 and then 60 s
      // each. A success starts over at 5.
      retry = std::min(retry * 2, config.retry_max);
      continue;
    }
    retry = config.retry_first;
    // Refers into r, which lives to the end of this pass and so across the waits below.
    const auto& res = *r->answer.reservation;
    if (l->reserved && l->reserved->id() != r->conn->id()) l->reserved->keep_alive_changed();
    l->reserved = r->conn;
    std::vector<Multiaddr> addrs;
    auto add = [&addrs](Multiaddr a) {
      if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(std::move(a));
    };
    // The address the caller asked for comes first. A relay given by its peer id alone has no
    // address part to announce here.
    if (l->addr.relay_addr.components().size() > 1) add(l->addr.relay_addr.with(*Component::bare(Protocol::p2p_circuit)));
    // For relay R, A and A/p2p/R both become A/p2p/R/p2p-circuit, which is added once. An address
    // naming another peer is skipped, as is one that already runs through a circuit.
    for (auto a : res.addrs) {
      if (a.has(Protocol::p2p_circuit)) continue;
      auto p = a.peer_id();
      if (p && *p != l->addr.relay) continue;
      if (!p) a.push(Component::p2p(l->addr.relay));
      add(a.with(*Component::bare(Protocol::p2p_circuit)));
    }
    // When nothing else is usable, the address this connection reaches the relay at has to do.
    if (addrs.empty()) add(circuit_base(r->conn));
    l->announce(std::move(addrs));
    kLog.debug("reservation with {} {} until {}", l->addr.relay, held_before ? "renewed" : "made", res.expire);
    {
      ClientEvent ev{RelayReservationAccepted{l->addr.relay, held_before, r->answer.limit}};
      co_await emit(std::move(ev));
    }
    held_before = true;
    // Renewed when three quarters of its time are gone, or made again at
    // once when the connection it is held on drops.
    // The relay names the expiry: one that lies years ahead is still renewed
    // within a day, and the durations below stay in range.
    auto left = std::chrono::seconds(
        static_cast<int64_t>(std::min(res.expire - std::min(res.expire, unix_now()), kLongestReservationWait)));
    // With 3600 s left it renews after 2700 s; a far-off expiry is capped at 86400 s and renewed
    // after 64800 s. With 1 s left the integer division gives 0, which the floor raises to 1 s. If
    // the expiry passed during emit(), the inner min makes the difference 0 where the unsigned
    // subtraction would wrap.
    auto renew_in = std::max<SteadyClock::duration>(left * 3 / 4, std::chrono::seconds(1));
    l->timer.expires_after(renew_in);
    // A cancelled wait does not by itself mean anything has changed, so the conditions are tested
    // again and the wait resumes with the same expiry. Testing is_closed() first also catches a
    // connection that dropped before the timer was armed.
    while (!l->closed && !stopped && l->reserved && !l->reserved->is_closed() &&
           l->timer.expiry() > SteadyClock::now())
      co_await l->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // On a plain renewal this is skipped and the addresses stay announced while the new request
    // runs.
    if (l->reserved && l->reserved->is_closed()) {
      kLog.debug("connection to relay {} closed; reserving again", l->addr.relay);
      l->lose_reservation();
      held_before = false;
    }
  }
  l->lose_reservation();
  // The listener is gone: its last events are of no use to anyone.
  std::erase(listeners, l);
}

// Serves one stop stream: reads the request, matches it to a listener, answers, upgrades the
// stream and queues the connection.
asio::awaitable<void> Client::State::accept_circuit(ConnectionPtr conn, std::unique_ptr<Stream> stream) {
  auto self = shared_from_this();
  const PeerId relay = conn->peer_id();
  base::Result<StopMessage> msg;
  {
    Stream& s = *stream;
    p2p::detail::Deadline d(ex, config.stream_timeout, [&s] { s.reset(); });
    msg = co_await read_stop(s);
  }
  // Usable only until the stream is moved into the upgrade. The encoded bytes are a local of this
  // coroutine because write_message takes just a view of them.
  auto answer = [&stream](Status status) -> asio::awaitable<base::Status> {
    auto wire = StopMessage::status_only(status).encode();
    co_return co_await write_message(*stream, wire);
  };
  if (!msg) {
    kLog.debug("stop request from {} failed: {}", relay, msg.error().to_string());
    // Only a message that arrived but made no sense is answered; after other read errors the
    // stream is simply dropped.
    if (msg.error().kind() == Errc::malformed) (void)co_await answer(Status::MalformedMessage);
    co_return;
  }
  if (msg->type != StopType::Connect) {
    (void)co_await answer(Status::UnexpectedMessage);
    co_return;
  }
  // Only a relay we reserved with brings us peers.
  std::shared_ptr<RelayListener> l;
  // Matched by the relay's peer id, so the request may come over another connection than the one
  // reserved on. With several listeners on one relay the last takes it.
  for (const auto& x : listeners)
    if (!x->closed && x->reserved && x->addr.relay == relay) l = x;
  if (!l) {
    kLog.debug("stop request from {}, which holds no reservation of ours", relay);
    (void)co_await answer(Status::PermissionDenied);
    co_return;
  }
  // Nothing suspends between this test and the increment, so streams arriving together cannot
  // share the last slot. With a limit of 1, the second is answered CONNECTION_FAILED.
  if (l->pending_inbound >= config.max_pending_inbound) {
    kLog.debug("stop request from {}: {} relayed connections already pending", relay, l->pending_inbound);
    (void)co_await answer(Status::ConnectionFailed);
    co_return;
  }
  // From here on each failing path has to give the slot back; on success next() does so.
  ++l->pending_inbound;
  const PeerId src = msg->peer->id;
  const auto limit = msg->limit;
  if (auto st = co_await answer(Status::Ok); !st) {
    --l->pending_inbound;
    co_return;
  }
  auto local = circuit_base(conn);
  auto remote = local.with(Component::p2p(src));
  UpgradeOptions opts;
  opts.timeout = config.upgrade_timeout;
  // No expected peer is passed, so the identity is compared with the relay's claim right after.
  auto up = co_await upgrade_stream(std::move(stream), ConnectionDirection::inbound, noise, std::nullopt, local, remote,
                                    opts);
  if (up && (*up)->remote_peer() != src) {
    kLog.debug("relayed connection from {} authenticated as {}", src, (*up)->remote_peer());
    (*up)->abort();
    up = std::unexpected(base::Error("relayed peer is not the one the relay named").with_kind(Errc::peer_mismatch));
  }
  // The upgrade suspends, so the listener may have closed although the upgrade itself went well.
  if (!up || l->closed || stopped) {
    --l->pending_inbound;
    if (up) (*up)->abort();
    if (!up) kLog.debug("inbound relayed connection from {} failed: {}", src, up.error().to_string());
    co_return;
  }
  {
    ClientEvent ev{InboundCircuitEstablished{src, relay, limit}};
    co_await emit(std::move(ev));
  }
  // emit() suspended again, and next() may have emptied the queue for good. shutdown() closes the
  // listeners too, so this covers a stopped client. Nothing suspends between here and push().
  if (l->closed) {
    --l->pending_inbound;
    (*up)->abort();
    co_return;
  }
  l->push({TransportListenerEvent::Accepted{std::move(*up)}});
}

// Checks the address in full before any network work. The timeout then covers reaching the relay,
// the hop exchange and the upgrade together.
asio::awaitable<base::Result<std::shared_ptr<MuxedConnection>>> Client::State::dial(Multiaddr addr,
                                                                                   std::optional<PeerId> expected,
                                                                                   std::chrono::milliseconds timeout) {
  auto self = shared_from_this();
  auto ca = CircuitAddress::parse(addr);
  if (!ca) co_return std::unexpected(std::move(ca.error()));
  if (!ca->dst)
    co_return std::unexpected(
        base::Error(fmt::format("{} names no peer behind the relay", addr)).with_kind(Errc::unsupported));
  if (expected && *expected != *ca->dst)
    co_return std::unexpected(base::Error(fmt::format("{} names {}, not {}", addr, *ca->dst, *expected))
                                  .with_kind(Errc::peer_mismatch));
  if (*ca->dst == swarm->local_peer_id())
    co_return std::unexpected(base::Error("a circuit to ourselves").with_kind(Errc::unsupported));
  auto deadline = SteadyClock::now() + timeout;
  InUse using_relay(*this, ca->relay);
  auto conn = co_await connect_to_relay(*ca, deadline);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  auto request = HopMessage::connect(*ca->dst);
  auto r = co_await hop(*conn, request, deadline);
  if (!r) co_return std::unexpected(std::move(r.error()));
  auto& [answer, stream] = *r;
  if (answer.status != Status::Ok) {
    // A refused stream will not become a circuit, so it is given up at once.
    stream->reset();
    co_return std::unexpected(refused("circuit", *answer.status));
  }
  const auto limit = answer.limit;
  auto local = circuit_base(*conn);
  UpgradeOptions opts;
  // left_until() can be 0 when the relay answered at the last moment; the floor keeps the timeout
  // positive.
  opts.timeout = std::max(left_until(deadline), std::chrono::milliseconds(1));
  // Unlike the inbound side, the peer to expect is known and goes into the upgrade.
  auto up = co_await upgrade_stream(std::move(stream), ConnectionDirection::outbound, noise, *ca->dst, local, addr, opts);
  if (!up) co_return std::unexpected(std::move(up.error()));
  {
    ClientEvent ev{OutboundCircuitEstablished{ca->relay, limit}};
    co_await emit(std::move(ev));
  }
  co_return std::move(*up);
}

// ---- Client

Client::Client(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Suspended coroutines can keep the State alive past this point; shutdown() makes them wind down.
Client::~Client() { shutdown(); }

base::Result<std::shared_ptr<Client>> Client::create(const Keypair& keypair, ClientConfig config,
                                                     EventSink<ClientEvent> sink) {
  auto noise = NoiseConfig::create(keypair);
  if (!noise) return base::fail("cannot create the Noise configuration for relayed connections", std::move(noise.error()));
  return std::make_shared<Client>(std::make_shared<State>(config, std::move(*noise), std::move(sink)));
}

// Only stop streams are taken from others; hop streams are opened from this side.
std::vector<std::string> Client::protocols() const { return {std::string(kStopProtocol)}; }

void Client::on_registered(Swarm& swarm) {
  state_->swarm = &swarm;
  state_->ex = swarm.executor();
}

// Only wakes the waiters, which look the connection up themselves. A relayed connection is ignored
// because they would not accept it.
void Client::on_connection_established(const ConnectionPtr& conn) {
  if (conn->endpoint().is_relayed()) return;
  for (const auto& w : state_->waiters)
    if (w->peer == conn->peer_id()) w->timer.cancel();
}

// Ends the renewal wait early, so keep_reservation sees the closed connection and reserves again.
void Client::on_connection_closed(const ConnectionPtr& conn) {
  for (const auto& l : state_->listeners)
    if (l->reserved && l->reserved->id() == conn->id()) l->timer.cancel();
}

void Client::on_dial_failure(const std::optional<PeerId>& peer, const DialError& error) {
  if (!peer) return;
  for (const auto& w : state_->waiters)
    if (w->peer == *peer) {
      // Stored before the cancel so the waiter finds it on waking. The failure reaches each waiter
      // for this peer, whichever dial it came from.
      w->failure = error.message;
      w->timer.cancel();
    }
}

void Client::on_inbound_stream(const ConnectionPtr& conn, NegotiatedStream stream) {
  asio::co_spawn(state_->ex, state_->accept_circuit(conn, std::move(stream.stream)), asio::detached);
}

// While a relay is in use all connections to its peer id are kept; a reservation keeps only the
// connection it is held on.
bool Client::keep_alive(const ConnectionPtr& conn) const {
  if (state_->in_use.contains(conn->peer_id())) return true;
  for (const auto& l : state_->listeners)
    if (l->reserved && l->reserved->id() == conn->id()) return true;
  return false;
}

bool Client::handles(const Multiaddr& addr) const { return addr.has(Protocol::p2p_circuit); }

asio::awaitable<base::Result<std::shared_ptr<MuxedConnection>>> Client::dial(const Multiaddr& addr,
                                                                             std::optional<PeerId> expected,
                                                                             std::chrono::milliseconds timeout) {
  if (!state_->swarm) co_return std::unexpected(base::Error("relay client is not registered with a swarm"));
  co_return co_await state_->dial(addr, std::move(expected), timeout);
}

// Returns before anything is reserved; addresses arrive later as events from next(). The address
// may end at /p2p-circuit or name our own peer id after it.
base::Result<std::shared_ptr<TransportListener>> Client::listen(const Multiaddr& addr) {
  auto& st = *state_;
  if (!st.swarm) return std::unexpected(base::Error("relay client is not registered with a swarm"));
  if (st.stopped) return std::unexpected(base::Error("relay client stopped").with_kind(Errc::closed));
  auto ca = CircuitAddress::parse(addr);
  if (!ca) return std::unexpected(std::move(ca.error()));
  if (ca->dst && *ca->dst != st.swarm->local_peer_id())
    return std::unexpected(
        base::Error(fmt::format("{} is a circuit to another peer, not one to listen on", addr)).with_kind(Errc::unsupported));
  if (ca->relay == st.swarm->local_peer_id())
    return std::unexpected(base::Error(fmt::format("{} names ourselves as the relay", addr)).with_kind(Errc::unsupported));
  auto l = std::make_shared<RelayListener>(st.ex, std::move(*ca));
  // Listed before its task starts, so shutdown() and accept_circuit can find it from the
  // beginning.
  st.listeners.push_back(l);
  asio::co_spawn(st.ex, st.keep_reservation(l), asio::detached);
  return l;
}

void Client::shutdown() {
  auto& st = *state_;
  if (st.stopped) return;
  // Set before the wake-ups, so that woken tasks see it. A second call returns above.
  st.stopped = true;
  for (const auto& l : st.listeners) l->close();
  // A cancelled wait resumes through the executor, not inside cancel(), so no waiter takes itself
  // off the list during this loop.
  for (const auto& w : st.waiters) w->timer.cancel();
}

}  // namespace p2p::relay
