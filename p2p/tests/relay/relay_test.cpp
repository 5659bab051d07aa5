// A relay, peers that reserve with it and peers that dial them through it:
// all ours, in one process, over loopback TCP.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "relay/relay_fixture.hpp"
#include "p2p/error.hpp"

namespace p2p::testing {
namespace {

using namespace std::chrono_literals;
using relay::Status;

// The nodes and the relay run on the one io_context here, which is declared first and so destroyed
// last. Tests declare their nodes after the Relayed, so those go before the context they run on.
struct Relayed {
  asio::io_context io;
  std::unique_ptr<RelayNode> relay;
  Multiaddr relay_addr;

  // The server option is set even for a default config, so this node has a hop server, unlike the
  // ones from node(). relay_addr comes from listen() and ends in the relay's /p2p/ id, which
  // circuit_of() builds on.
  explicit Relayed(relay::ServerConfig cfg = {}) {
    RelayNodeOptions o;
    o.server = cfg;
    relay = std::make_unique<RelayNode>(io, o);
    relay_addr = relay->listen(io);
  }

  std::unique_ptr<RelayNode> node(RelayNodeOptions o = {}) { return std::make_unique<RelayNode>(io, o); }

  // `n` listens through the relay; true once the reservation is made and
  // its circuit address announced.
  bool reserve(RelayNode& n) {
    if (!n.swarm->listen_on(circuit_of(relay_addr))) return false;
    auto ok = wait_for<relay::RelayReservationAccepted>(io, n);
    if (!ok) return false;
    // Only an address with a circuit part ends this wait, so an ordinary TCP address announced by
    // the same node is not mistaken for it.
    return wait_for<NewListenAddr>(io, n, [](const NewListenAddr& e) { return e.address.has(Protocol::p2p_circuit); })
        .has_value();
  }
  // The reservation attempt's outcome: the relay's refusal, or OK.
  Status reserve_outcome(RelayNode& n) {
    // Unused stands for the lack of an answer from the relay: listen_on() refused at once, the
    // attempt failed without a status, or the wait ran out.
    if (!n.swarm->listen_on(circuit_of(relay_addr))) return Status::Unused;
    std::optional<Status> got;
    run_until(io, [&] {
      if (n.take<relay::RelayReservationAccepted>()) got = Status::Ok;
      else if (auto f = n.take<relay::RelayReservationFailed>()) got = f->status.value_or(Status::Unused);
      return got.has_value();
    });
    return got.value_or(Status::Unused);
  }
  Multiaddr address_of(const RelayNode& target) const {
    return circuit_of(relay_addr).with(Component::p2p(target.peer()));
  }
  // Dials `target` through the relay; the relay's refusal when it refused, OK once connected.
  Status dial(RelayNode& from, const RelayNode& target) {
    if (!from.swarm->dial(DialOpts::address(address_of(target)))) return Status::Unused;
    std::optional<Status> got;
    // The refusal is read from the relay's own event log, because the dialer's error is not looked
    // into for a status. The CircuitDenied taken is not matched to the dialer, so dials must go
    // one after another, not side by side.
    run_until(io, [&] {
      if (from.take<ConnectionEstablished>([&](const ConnectionEstablished& e) { return e.peer_id == target.peer(); }))
        got = Status::Ok;
      else if (auto d = relay->take<relay::CircuitDenied>()) got = d->status;
      else if (from.take<OutgoingConnectionError>()) got = Status::ConnectionFailed;
      return got.has_value();
    });
    // The dialer may hear the refusal before the relay reports it.
    if (got == Status::ConnectionFailed)
      run_until(io, [&] {
        auto d = relay->take<relay::CircuitDenied>();
        if (d) got = d->status;
        return d.has_value();
      }, 2s);
    // If the relay reports no denial within the extra 2 s, ConnectionFailed stands; Unused means
    // that nothing was heard at all.
    return got.value_or(Status::Unused);
  }
};

// Opens a `protocol` stream on `conn`, sends `request` and reads one answer with `read`.
template <class M>
std::optional<base::Result<M>> exchange(asio::io_context& io, const ConnectionPtr& conn, std::string_view protocol,
                                        base::Bytes request,
                                        asio::awaitable<base::Result<M>> (*read)(Stream&)) {
  // Two layers of outcome: an empty optional means that nothing came in time, and an error inside
  // it means that the stream could not be opened or the answer not read. Callers therefore assert
  // both answer and *answer.
  std::optional<base::Result<M>> answer;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<std::string> protos{std::string(protocol)};
        auto s = co_await conn->open_stream(protos);
        if (!s) {
          // Storing the error as the answer ends the wait below at once instead of letting it run
          // out.
          answer = std::unexpected(std::move(s.error()));
          co_return;
        }
        (void)co_await relay::write_message(*s->stream, request);
        answer = co_await read(*s->stream);
      },
      asio::detached);
  // The callers are plain test bodies, not coroutines, so the io_context has to be run here for
  // the spawned exchange to make progress.
  run_until(io, [&] { return answer.has_value(); });
  return answer;
}

// Follows one circuit from the reservation to an answered request and checks the events at all
// three nodes. The dialer, the relay and the listener each keep their own log, so each wait names
// the node it looks at.
TEST(Relay, ReservedPeerIsReachedThroughTheRelayWithItsOwnNoiseAndYamux) {
  Relayed t;
  auto b = t.node();
  ASSERT_TRUE(t.reserve(*b));
  auto accepted = t.relay->take<relay::ReservationAccepted>();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->peer, b->peer());
  EXPECT_FALSE(accepted->renewed);
  // The relayed address is what the swarm now listens on.
  auto addrs = b->swarm->listen_addresses();
  // The listen address ends in /p2p-circuit; the /p2p/ id of b is added only by address_of() when
  // somebody dials.
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), circuit_of(t.relay_addr)), addrs.end());

  auto a = t.node();
  ASSERT_EQ(t.dial(*a, *b), Status::Ok);
  auto opened = wait_for<relay::CircuitOpened>(t.io, *t.relay);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->src, a->peer());
  EXPECT_EQ(opened->dst, b->peer());
  ASSERT_TRUE(wait_for<relay::OutboundCircuitEstablished>(t.io, *a));
  auto inbound = wait_for<relay::InboundCircuitEstablished>(t.io, *b);
  ASSERT_TRUE(inbound);
  EXPECT_EQ(inbound->src, a->peer());
  // The relay runs on a default ServerConfig, so a change of its default circuit limits changes
  // the pair expected here.
  EXPECT_EQ(inbound->limit, (relay::Limit{120, 131072}));
  auto at_b = wait_for<ConnectionEstablished>(t.io, *b, [&](const ConnectionEstablished& e) { return e.peer_id == a->peer(); });
  ASSERT_TRUE(at_b);
  EXPECT_TRUE(at_b->endpoint.is_relayed());
  // b dialled the relay itself, yet for the relayed connection on top of that link it is the
  // listening side.
  EXPECT_FALSE(at_b->endpoint.is_dialer());

  // A request and its response over the relayed connection.
  a->rr->send_request(b->peer(), base::Bytes{'p', 'i', 'n', 'g'});
  auto req = wait_for<RequestResponseMessage>(t.io, *b);
  ASSERT_TRUE(req);
  // A reference into req, so that the channel can be moved out for the response. Were the message
  // of another kind, std::get would throw and fail the test.
  auto& in = std::get<InboundRequest>(req->message);
  EXPECT_EQ(in.request, (base::Bytes{'p', 'i', 'n', 'g'}));
  ASSERT_TRUE(b->rr->send_response(std::move(in.channel), base::Bytes{'p', 'o', 'n', 'g'}));
  auto resp = wait_for<RequestResponseMessage>(t.io, *a);
  ASSERT_TRUE(resp);
  EXPECT_EQ(std::get<OutboundResponse>(resp->message).response, (base::Bytes{'p', 'o', 'n', 'g'}));
}

TEST(Relay, SwitchedOffRelayRefusesEveryReservationAndCircuit) {
  Relayed t(relay::ServerConfig::refusing());
  auto b = t.node();
  EXPECT_EQ(t.reserve_outcome(*b), Status::ReservationRefused);
  // reserve_outcome() watches b's log only, and the relay may report its side a little later,
  // hence a wait rather than a take.
  auto denied = wait_for<relay::ReservationDenied>(t.io, *t.relay);
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->peer, b->peer());
  auto a = t.node();
  // b holds no reservation, yet the status is not NoReservation as in
  // CircuitToAPeerWithoutReservationIsRefused: here the circuit limit decides before the missing
  // reservation does.
  EXPECT_EQ(t.dial(*a, *b), Status::ResourceLimitExceeded);
  EXPECT_EQ(t.relay->server->reservations(), 0u);
}

// Both limits answer with the same status, so each round changes just one of them and the trace
// name tells which was at work. With two per 60 s, b1 and b2 use up the allowance of their shared
// address and b3, asking moments later, is refused.
TEST(Relay, ReservationsAreLimitedInTotalAndRateLimitedPerIpAddress) {
  relay::ServerConfig total;
  total.max_reservations = 2;
  relay::ServerConfig per_ip;
  per_ip.per_ip = relay::RateLimit{2, 60s};
  for (const auto& [name, cfg] : {std::pair{"in total", total}, std::pair{"per IP address", per_ip}}) {
    SCOPED_TRACE(name);
    Relayed t(cfg);
    // All three come from 127.0.0.1.
    auto b1 = t.node();
    auto b2 = t.node();
    auto b3 = t.node();
    EXPECT_EQ(t.reserve_outcome(*b1), Status::Ok);
    EXPECT_EQ(t.reserve_outcome(*b2), Status::Ok);
    EXPECT_EQ(t.reserve_outcome(*b3), Status::ReservationRefused);
    EXPECT_EQ(t.relay->server->reservations(), 2u);
  }
}

TEST(Relay, OnePeerHoldsAtMostItsShareOfReservations) {
  relay::ServerConfig cfg;
  cfg.max_reservations_per_peer = 1;
  Relayed t(cfg);
  auto b = t.node();
  EXPECT_EQ(t.reserve_outcome(*b), Status::Ok);
  // The same peer again over a second connection of its own.
  SwarmConfig sc;
  // The same keypair gives the twin the same peer id as b, so the relay counts both against one
  // share. It is a bare swarm without a relay client, since the RESERVE is written by hand below.
  auto twin = Swarm::create(t.io.get_executor(), b->swarm->keypair(), sc, [](SwarmEvent) -> asio::awaitable<void> { co_return; });
  ASSERT_TRUE(twin);
  // RelayNode adds such a handler itself; a bare swarm needs its own, or its idle connection could
  // be closed before exchange() opens a stream on it.
  auto keep = std::make_shared<KeepAlive>();
  (*twin)->add_handler(keep);
  ASSERT_TRUE((*twin)->dial(DialOpts::address(t.relay_addr)));
  // The twin's event callback drops everything, so the connection has to be polled for instead of
  // awaited as an event.
  ASSERT_TRUE(run_until(t.io, [&] { return !(*twin)->connections_to(t.relay->peer()).empty(); }));
  auto conn = (*twin)->connections_to(t.relay->peer()).front();
  auto answer = exchange(t.io, conn, relay::kHopProtocol, relay::HopMessage::reserve().encode(), &relay::read_hop);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(*answer);
  EXPECT_EQ((*answer)->status, Status::ReservationRefused);
}

// In the first round a1's circuit fills the only place there is. In the second there are 16 places
// and a1 and a2 are different peers with one circuit each at most, so it is b that reaches its
// limit of 1: a circuit counts for its destination too.
TEST(Relay, CircuitsAreLimitedInTotalAndPerPeer) {
  struct Case {
    const char* name;
    size_t total;
    size_t per_peer;
  };
  for (const Case& c : {Case{"in total", 1, 4}, Case{"per peer", 16, 1}}) {
    SCOPED_TRACE(c.name);
    relay::ServerConfig cfg;
    cfg.max_circuits = c.total;
    cfg.max_circuits_per_peer = c.per_peer;
    Relayed t(cfg);
    auto b = t.node();
    ASSERT_TRUE(t.reserve(*b));
    auto a1 = t.node();
    auto a2 = t.node();
    EXPECT_EQ(t.dial(*a1, *b), Status::Ok);
    EXPECT_EQ(t.dial(*a2, *b), Status::ResourceLimitExceeded);
    // The refused dial must not be counted, and the circuit opened first must still stand.
    EXPECT_EQ(t.relay->server->circuits(), 1u);
  }
}

// b never listens through the relay here, so the relay has no reservation under its id to lead the
// circuit to.
TEST(Relay, CircuitToAPeerWithoutReservationIsRefused) {
  Relayed t;
  auto a = t.node();
  auto b = t.node();
  EXPECT_EQ(t.dial(*a, *b), Status::NoReservation);
}

TEST(Relay, CircuitIsCutAtItsDataLimit) {
  relay::ServerConfig cfg;
  // Enough for the handshakes, not for the request.
  cfg.max_circuit_bytes = 8192;
  Relayed t(cfg);
  auto b = t.node();
  ASSERT_TRUE(t.reserve(*b));
  auto a = t.node();
  ASSERT_EQ(t.dial(*a, *b), Status::Ok);
  // 20000 bytes alone are more than twice the 8192 the circuit may carry, so the cut comes before
  // the request is complete, whatever the handshakes used.
  a->rr->send_request(b->peer(), base::Bytes(20000, 7));
  auto closed = wait_for<relay::CircuitClosed>(t.io, *t.relay);
  ASSERT_TRUE(closed);
  ASSERT_TRUE(closed->error);
  EXPECT_EQ(closed->error->kind(), p2p::Errc::data_limit);
  EXPECT_TRUE(wait_for<RequestResponseOutboundFailure>(t.io, *a));
  // b must not be handed the part of the request that did get through.
  EXPECT_EQ(b->count<RequestResponseMessage>(), 0u);
}

TEST(Relay, CircuitIsCutAtItsTimeLimit) {
  relay::ServerConfig cfg;
  cfg.max_circuit_duration = 1s;
  Relayed t(cfg);
  auto b = t.node();
  ASSERT_TRUE(t.reserve(*b));
  auto a = t.node();
  ASSERT_EQ(t.dial(*a, *b), Status::Ok);
  // The empty filter accepts any CircuitClosed; 5 s leave ample room beyond the 1 s limit.
  auto closed = wait_for<relay::CircuitClosed>(t.io, *t.relay, {}, 5s);
  ASSERT_TRUE(closed);
  ASSERT_TRUE(closed->error);
  EXPECT_EQ(closed->error->kind(), p2p::Errc::duration_limit);
  EXPECT_TRUE(wait_for<ConnectionClosed>(t.io, *a, [&](const ConnectionClosed& e) { return e.peer_id == b->peer(); }));
}

TEST(Relay, CircuitSourcesAreRateLimitedPerPeer) {
  relay::ServerConfig cfg;
  // One circuit per peer in 120 s. b's reservation does not use up a's allowance, so a's first
  // dial passes and the second, moments later, does not.
  cfg.per_peer = relay::RateLimit{1, 120s};
  Relayed t(cfg);
  auto b = t.node();
  ASSERT_TRUE(t.reserve(*b));
  auto a = t.node();
  EXPECT_EQ(t.dial(*a, *b), Status::Ok);
  ASSERT_TRUE(a->swarm->disconnect(b->peer()));
  // The first circuit has to be gone at both the relay and the dialer. While it was still counted,
  // a refusal could come from the circuit limits, which answer with the same status as the rate
  // limit.
  ASSERT_TRUE(run_until(t.io, [&] { return t.relay->server->circuits() == 0 && !a->swarm->is_connected(b->peer()); }));
  EXPECT_EQ(t.dial(*a, *b), Status::ResourceLimitExceeded);
}

TEST(Relay, RelayedConnectionsCountAgainstTheInboundLimits) {
  Relayed t;
  RelayNodeOptions strict;
  strict.swarm.limits.max_inbound = 0;
  auto b = t.node(strict);
  ASSERT_TRUE(t.reserve(*b));  // b dialled the relay: outbound, not limited
  auto a = t.node();
  // Dialled directly rather than with dial(), as the outcome that matters is b's, not the one a or
  // the relay reports.
  ASSERT_TRUE(a->swarm->dial(DialOpts::address(t.address_of(*b))));
  // This wait gives the two checks below their meaning: they would also hold before a's connection
  // had reached b.
  ASSERT_TRUE(run_until(t.io, [&] { return b->swarm->limit_counters().inbound > 0; }));
  EXPECT_FALSE(b->swarm->is_connected(a->peer()));
  EXPECT_FALSE(b->take<ConnectionEstablished>([&](const ConnectionEstablished& e) { return e.peer_id == a->peer(); }));
}

// a plays the relay: it connects to b directly and opens a stop stream announcing a circuit. b
// never reserved with a, so it has to answer with a refusal. The relay in t takes no part; only
// its io_context is used.
TEST(Relay, StopStreamsFromAPeerWeHoldNoReservationWithAreRefused) {
  Relayed t;
  auto b = t.node();
  auto b_addr = b->listen(t.io);
  auto a = t.node();
  ASSERT_TRUE(a->swarm->dial(DialOpts::address(b_addr)));
  ASSERT_TRUE(run_until(t.io, [&] { return !a->swarm->connections_to(b->peer()).empty(); }));
  auto conn = a->swarm->connections_to(b->peer()).front();
  auto answer = exchange(t.io, conn, relay::kStopProtocol, relay::StopMessage::connect(a->peer(), std::nullopt).encode(),
                         &relay::read_stop);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(*answer) << answer->error().to_string();
  EXPECT_EQ((*answer)->status, Status::PermissionDenied);
}

TEST(Relay, ReservationIsMadeAgainWhenTheRelayConnectionDrops) {
  relay::ClientConfig quick;
  // A short first retry keeps the test quick.
  quick.retry_first = 100ms;
  Relayed t;
  RelayNodeOptions o;
  o.client = quick;
  auto b = t.node(o);
  ASSERT_TRUE(t.reserve(*b));
  ASSERT_TRUE(t.relay->swarm->disconnect(b->peer()));
  // The circuit address must be withdrawn when the connection drops, since nobody can reach b
  // through it until the next reservation.
  EXPECT_TRUE(wait_for<ExpiredListenAddr>(t.io, *b));
  auto again = wait_for<relay::RelayReservationAccepted>(t.io, *b);
  ASSERT_TRUE(again);
  // The old reservation ended with the connection, so this is a fresh one and not a renewal.
  EXPECT_FALSE(again->renewal);
  EXPECT_TRUE(wait_for<NewListenAddr>(t.io, *b, [](const NewListenAddr& e) { return e.address.has(Protocol::p2p_circuit); }));
}

TEST(Relay, ReservationIsRenewedBeforeItExpires) {
  relay::ServerConfig cfg;
  cfg.reservation_duration = 2s;  // renewed after three quarters of it
  Relayed t(cfg);
  auto b = t.node();
  ASSERT_TRUE(t.reserve(*b));
  // reserve() has taken the first acceptance, so this is the next one. Three quarters of 2 s is
  // 1.5 s, well inside the 5 s allowed.
  auto renewed = wait_for<relay::RelayReservationAccepted>(t.io, *b, {}, 5s);
  ASSERT_TRUE(renewed);
  EXPECT_TRUE(renewed->renewal);
  EXPECT_TRUE(wait_for<relay::ReservationAccepted>(t.io, *t.relay, [](const auto& e) { return e.renewed; }));
  // Still one reservation, and the address never went away.
  EXPECT_EQ(t.relay->server->reservations(), 1u);
  EXPECT_EQ(b->count<ExpiredListenAddr>(), 0u);
}

TEST(Relay, HopRequestsOverARelayedConnectionAreRefused) {
  Relayed t;
  // b is a relay too, reached by a only through t's relay.
  RelayNodeOptions relay_too;
  relay_too.server = relay::ServerConfig{};
  auto b = t.node(relay_too);
  ASSERT_TRUE(t.reserve(*b));
  auto a = t.node();
  ASSERT_EQ(t.dial(*a, *b), Status::Ok);
  auto relayed = a->swarm->connections_to(b->peer()).front();
  // Makes sure that the stream below really runs over the circuit; over a direct connection b,
  // with its default server config, could grant the request and the test would show nothing.
  ASSERT_TRUE(relayed->endpoint().is_relayed());
  auto answer = exchange(t.io, relayed, relay::kHopProtocol, relay::HopMessage::reserve().encode(), &relay::read_hop);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(*answer) << answer->error().to_string();
  EXPECT_EQ((*answer)->status, Status::PermissionDenied);
  EXPECT_EQ(b->server->reservations(), 0u);
}

// A relay of our making that grants every RESERVE with the expiry it is given.
class GrantingRelay : public ProtocolHandler {
 public:
  explicit GrantingRelay(uint64_t expire) : expire_(expire) {}
  std::vector<std::string> protocols() const override { return {std::string(relay::kHopProtocol)}; }
  // The executor is known only once the handler joins a swarm, and on_inbound_stream() needs it to
  // spawn its coroutine.
  void on_registered(Swarm& swarm) override { ex_ = swarm.executor(); }
  void on_inbound_stream(const ConnectionPtr&, NegotiatedStream stream) override {
    // The stream moves into the coroutine, which keeps it alive until the answer is sent.
    asio::co_spawn(ex_, grant(std::move(stream.stream)), asio::detached);
  }
  int reserves = 0;

 private:
  asio::awaitable<void> grant(std::unique_ptr<Stream> s) {
    auto msg = co_await relay::read_hop(*s);
    // An unreadable message or another request gets no answer and is not counted; the stream is
    // dropped with the coroutine.
    if (!msg || msg->type != relay::HopType::Reserve) co_return;
    ++reserves;
    auto ok = relay::HopMessage::status_only(Status::Ok);
    ok.reservation = relay::Reservation{expire_, {}, std::nullopt};
    auto wire = ok.encode();
    if (co_await relay::write_message(*s, wire)) (void)co_await s->close_write();
  }
  asio::any_io_executor ex_;
  uint64_t expire_;
};

// An expiry this far off must not overflow into a moment already past, which would make the client
// renew at once and over and over. 20,000,000,000 s are 2e19 ns, more than the 9.2e18 or so a
// signed 64-bit count holds.
TEST(Relay, AFarOffExpiryDoesNotHurryTheRenewal) {
  const uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // Centuries ahead, and the largest expiry the field holds.
  for (uint64_t expire : {now + uint64_t{20'000'000'000}, uint64_t{UINT64_MAX}}) {
    SCOPED_TRACE(expire);
    asio::io_context io;
    // No server option is set, so the hop protocol is answered by the GrantingRelay alone.
    RelayNode relay(io);
    auto granting = std::make_shared<GrantingRelay>(expire);
    relay.swarm->add_handler(granting);
    auto relay_addr = relay.listen(io);
    RelayNode b(io);
    ASSERT_TRUE(b.swarm->listen_on(circuit_of(relay_addr)));
    ASSERT_TRUE(wait_for<relay::RelayReservationAccepted>(io, b));
    // Time enough for a hurried renewal to show up in the two counts below; the acceptance already
    // waited for is no longer in the log.
    run_for(io, 2500ms);
    EXPECT_EQ(granting->reserves, 1);
    EXPECT_EQ(b.count<relay::RelayReservationAccepted>(), 0u);
  }
}

TEST(Relay, ReservationTaskEndsQuietlyWhenItsSwarmGoes) {
  asio::io_context io;
  // A relay that takes the connection and never answers the handshake, so
  // the reservation is still waiting for it when the swarm goes.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Holding the accepted socket keeps the connection open. Were it dropped, the handshake would
  // fail and nothing would be pending when the swarm goes.
  std::optional<asio::ip::tcp::socket> held;
  silent.async_accept([&](const boost::system::error_code& ec, asio::ip::tcp::socket s) {
    if (!ec) held = std::move(s);
  });
  // Port 0 above let the system choose, so the real port is read back. A random peer id will do,
  // as the handshake never gets as far as comparing it.
  auto relay_addr = Multiaddr::parse(
      fmt::format("/ip4/127.0.0.1/tcp/{}/p2p/{}", silent.local_endpoint().port(), PeerId::random().to_string()));
  ASSERT_TRUE(relay_addr);
  auto b = std::make_unique<RelayNode>(io);
  ASSERT_TRUE(b->swarm->listen_on(circuit_of(*relay_addr)));
  ASSERT_TRUE(run_until(io, [&] { return held.has_value(); }));
  b.reset();
  // Lets whatever the destroyed swarm left on the context run to its end. There is nothing to
  // compare: the test passes if no leftover task trips over the missing swarm.
  run_for(io, 200ms);
}

}  // namespace
}  // namespace p2p::testing
