// Dials that meet other dials or existing connections, and dials by peer id
// over several addresses of which some are dead.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/quic.hpp"
#include "swarm/swarm_fixture.hpp"

namespace p2p::testing {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;


Multiaddr tcp_addr(const tcp::endpoint& ep) {
  return *Multiaddr::parse(fmt::format("/ip4/{}/tcp/{}", ep.address().to_string(), ep.port()));
}

// Accepts TCP connections and never says a word, as a stuck or overloaded
// peer does: a dial to it hangs until the dialer gives up. Counts the
// connections whose dialer hung up.
class BlackHole {
 public:
  explicit BlackHole(asio::io_context& io) : state_(std::make_shared<State>(io)) {
    asio::co_spawn(io, accept(state_), asio::detached);
  }
  ~BlackHole() {
    boost::system::error_code ec;
    state_->acceptor.close(ec);
    for (auto& s : state_->sockets) s->close(ec);
  }
  Multiaddr address() const { return tcp_addr(state_->acceptor.local_endpoint()); }
  size_t accepted() const { return state_->accepted; }
  size_t hung_up() const { return state_->hung_up; }

 private:
  struct State {
    explicit State(asio::io_context& io) : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    tcp::acceptor acceptor;
    std::vector<std::shared_ptr<tcp::socket>> sockets;
    size_t accepted = 0;
    size_t hung_up = 0;
  };
  static asio::awaitable<void> accept(std::shared_ptr<State> st) {
    for (;;) {
      auto [ec, socket] = co_await st->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++st->accepted;
      auto s = std::make_shared<tcp::socket>(std::move(socket));
      st->sockets.push_back(s);
      asio::co_spawn(st->acceptor.get_executor(), drain(st, s), asio::detached);
    }
  }
  // Reads (and ignores) what the dialer sends until it closes or resets.
  static asio::awaitable<void> drain(std::shared_ptr<State> st, std::shared_ptr<tcp::socket> s) {
    std::array<uint8_t, 256> buf;
    for (;;) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    ++st->hung_up;
  }
  std::shared_ptr<State> state_;
};

// A port nothing listens on: connecting is refused at once.
Multiaddr closed_port(asio::io_context& io) {
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return tcp_addr(a.local_endpoint());
}

bool mentions(const std::string& text, const Multiaddr& a) { return text.find(a.to_string()) != std::string::npos; }

// The node dials its bootstrap peers at start-up and again on its first
// redial tick, by address, before the first dial is through; identify and
// request-response dial by peer id. However two such dials meet, the peer
// gets one connection and both callers hear of the same one.
TEST(SwarmDial, DialsThatMeetInFlightShareOneConnection) {
  enum class How { address, peer };
  struct Case {
    How first, second;
  };
  for (auto c : {Case{How::address, How::address}, Case{How::peer, How::address}, Case{How::address, How::peer},
                 Case{How::peer, How::peer}}) {
    SCOPED_TRACE(fmt::format("{} then {}", int(c.first), int(c.second)));
    asio::io_context io;
    NodeOptions opts;
    opts.keep_alive = true;
    TestNode a(io, opts), b(io, opts);
    auto addr = a.listen(io);
    b.swarm->address_book().add(a.peer(), addr);
    auto opts_for = [&](How h) { return h == How::address ? DialOpts::address(addr) : DialOpts::peer(a.peer()); };

    auto one = b.swarm->dial(opts_for(c.first));
    auto two = b.swarm->dial(opts_for(c.second));
    ASSERT_TRUE(one && two);
    EXPECT_EQ(*one, *two);
    auto up = wait_for<ConnectionEstablished>(io, b);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->connection_id, *one);
    // Long enough for a second dial, had there been one, to connect.
    run_for(io, 300ms);
    EXPECT_EQ(b.count<Dialing>(), 1u);
    EXPECT_EQ(b.count<ConnectionEstablished>(), 0u);
    EXPECT_EQ(b.count<OutgoingConnectionError>(), 0u);
    EXPECT_EQ(a.count<ConnectionEstablished>(), 1u);
    EXPECT_EQ(b.swarm->connections_to(a.peer()).size(), 1u);
    EXPECT_EQ(a.swarm->connections_to(b.peer()).size(), 1u);
  }
}

// A dial to a peer we are connected to gives that connection's id and opens
// nothing, even by peer id with no address known for the peer (it dialled
// us). A dial by address over a connection the peer made is the exception:
// it asks whether the peer can be reached there, so it dials.
TEST(SwarmDial, DialWhenConnectedReusesTheConnection) {
  asio::io_context io;
  NodeOptions opts;
  opts.keep_alive = true;
  TestNode a(io, opts), b(io, opts);
  auto addr = a.listen(io);
  ASSERT_TRUE(b.swarm->dial(DialOpts::address(addr)));
  auto on_b = wait_for<ConnectionEstablished>(io, b);
  auto on_a = wait_for<ConnectionEstablished>(io, a);
  ASSERT_TRUE(on_a && on_b);
  ASSERT_TRUE(a.swarm->address_book().addresses(b.peer()).empty());
  b.events.clear();

  for (auto opts : {DialOpts::address(addr), DialOpts::peer(a.peer())}) {
    auto again = b.swarm->dial(opts);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, on_b->connection_id);
  }
  auto back = a.swarm->dial(DialOpts::peer(b.peer()));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, on_a->connection_id);

  run_for(io, 300ms);
  for (auto* n : {&a, &b}) {
    EXPECT_EQ(n->count<Dialing>(), 0u);
    EXPECT_EQ(n->count<ConnectionEstablished>(), 0u);
    EXPECT_EQ(n->count<OutgoingConnectionError>(), 0u);
    EXPECT_EQ(n->swarm->num_connected_peers(), 1u);
  }
  EXPECT_EQ(b.swarm->connections_to(a.peer()).size(), 1u);

  auto addr_b = b.listen(io);
  auto own = a.swarm->dial(DialOpts::address(addr_b));
  ASSERT_TRUE(own);
  EXPECT_NE(*own, on_a->connection_id);
  auto up = wait_for<ConnectionEstablished>(io, a);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->connection_id, *own);
  EXPECT_TRUE(up->endpoint.is_dialer());
  // And from now on that one is reused too.
  auto reused = a.swarm->dial(DialOpts::address(addr_b));
  ASSERT_TRUE(reused);
  EXPECT_EQ(*reused, *own);
}

// A peer known at a dead address and a live one: the dial does not wait for
// the dead one's timeout, and the attempt still hanging is given up (the
// silent server sees the dialer hang up).
TEST(SwarmDial, PeerWithADeadAddressConnectsThroughTheLiveOne) {
  for (bool silent : {true, false}) {
    SCOPED_TRACE(silent ? "silent listener" : "closed port");
    asio::io_context io;
    NodeOptions opts;
    opts.keep_alive = true;
    TestNode a(io, opts), b(io, opts);
    auto live = a.listen(io).without_peer_id();
    BlackHole hole(io);
    auto dead = silent ? hole.address() : closed_port(io);
    // Newest first: the dead address is tried first.
    b.swarm->address_book().add(a.peer(), live);
    b.swarm->address_book().add(a.peer(), dead);
    ASSERT_EQ(b.swarm->address_book().addresses(a.peer()).front(), dead);

    auto id = b.swarm->dial(DialOpts::peer(a.peer()));
    ASSERT_TRUE(id);
    // Well inside the 10 s that the dead address would take.
    auto up = wait_for<ConnectionEstablished>(io, b, {}, 5s);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->connection_id, *id);
    EXPECT_EQ(up->endpoint.remote_address(), live);
    if (silent) {
      EXPECT_EQ(hole.accepted(), 1u);
      EXPECT_TRUE(run_until(io, [&] { return hole.hung_up() == 1; }, 5s));
    }
    run_for(io, 200ms);
    EXPECT_EQ(b.count<OutgoingConnectionError>(), 0u);
    EXPECT_EQ(b.swarm->connections_to(a.peer()).size(), 1u);
  }
}

// The same over QUIC: a QUIC address that never answers is tried first, the
// live TCP one wins, and the QUIC attempt still in its handshake is given up
// at once rather than left to its timeout: its socket's place in the
// swarm's count is free for the next dial.
TEST(SwarmDial, AQuicAttemptThatLostTheRaceGivesItsSocketBack) {
  asio::io_context io;
  NodeOptions opts;
  opts.keep_alive = true;
  NodeOptions dialer = opts;
  dialer.swarm.limits.max_sockets = 2;
  dialer.swarm.upgrade_timeout = 8s;  // what a lingering attempt would hold the socket for
  TestNode a(io, opts), b(io, dialer), c(io, opts);
  auto live = a.listen(io).without_peer_id();
  auto other = c.listen(io);
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto dead = quic::to_multiaddr(silent.local_endpoint());
  b.swarm->address_book().add(a.peer(), live);
  b.swarm->address_book().add(a.peer(), dead);
  ASSERT_EQ(b.swarm->address_book().addresses(a.peer()).front(), dead);

  auto id = b.swarm->dial(DialOpts::peer(a.peer()));
  ASSERT_TRUE(id);
  auto up = wait_for<ConnectionEstablished>(io, b, {}, 5s);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->endpoint.remote_address(), live);
  EXPECT_GT(silent.available(), 0u) << "the QUIC attempt was under way";

  // Two sockets at most: the connection to A holds one, the other is free again.
  ASSERT_TRUE(b.swarm->dial(DialOpts::address(other)));
  auto next = wait_for<ConnectionEstablished>(io, b, {}, 2s);
  ASSERT_TRUE(next) << (b.take<OutgoingConnectionError>() ? "the second dial failed" : "no connection in time");
  EXPECT_EQ(next->peer_id, c.peer());
  EXPECT_EQ(b.swarm->limit_counters().sockets, 0u);
}

// The socket budget counts descriptors: QUIC dials that leave from the
// listening UDP socket open none, so they pass a budget of one where dials
// that open a socket each stop at it.
TEST(SwarmDial, OnlyDialsThatOpenASocketCountAgainstTheBudget) {
  struct Case {
    const char* name;
    const char* dialer_listens_on;  // nullptr: no listener
    const char* peers_listen_on;
    bool both_connect;
  };
  const Case cases[] = {
      {"quic from the listening socket", "/ip4/127.0.0.1/udp/0/quic-v1", "/ip4/127.0.0.1/udp/0/quic-v1", true},
      {"quic from sockets of their own", nullptr, "/ip4/127.0.0.1/udp/0/quic-v1", false},
      {"tcp beside a quic listener", "/ip4/127.0.0.1/udp/0/quic-v1", "/ip4/127.0.0.1/tcp/0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    NodeOptions opts;
    opts.keep_alive = true;
    NodeOptions dialer = opts;
    dialer.swarm.limits.max_sockets = 1;
    TestNode a(io, dialer), b(io, opts), c2(io, opts);
    if (c.dialer_listens_on) a.listen(io, c.dialer_listens_on);
    std::vector<Multiaddr> targets{b.listen(io, c.peers_listen_on), c2.listen(io, c.peers_listen_on)};

    for (const auto& t : targets) ASSERT_TRUE(a.swarm->dial(DialOpts::address(t)));
    if (c.both_connect) {
      for (size_t i = 0; i < targets.size(); ++i)
        ASSERT_TRUE(wait_for<ConnectionEstablished>(io, a, {}, 5s))
            << (a.take<OutgoingConnectionError>() ? "a dial failed" : "no connection in time");
      EXPECT_EQ(a.swarm->limit_counters().sockets, 0u);
    } else {
      ASSERT_TRUE(wait_for<ConnectionEstablished>(io, a, {}, 5s));
      auto refused = wait_for<OutgoingConnectionError>(io, a, {}, 5s);
      ASSERT_TRUE(refused);
      EXPECT_NE(refused->error.message.find("maximum of 1 sockets"), std::string::npos) << refused->error.message;
      EXPECT_EQ(a.swarm->limit_counters().sockets, 1u);
    }
  }
}

// Every address dead: one error, naming each address with why it failed.
TEST(SwarmDial, AllAddressesDeadGivesAnErrorNamingEach) {
  asio::io_context io;
  NodeOptions opts;
  opts.swarm.upgrade_timeout = 300ms;
  TestNode b(io, opts);
  BlackHole hole(io);
  auto silent = hole.address();
  auto refused = closed_port(io);
  TestNode wrong(io);
  auto other_peer = wrong.listen(io).without_peer_id();
  auto peer = PeerId::random();

  auto id = b.swarm->dial(DialOpts::peer(peer, {silent, refused, other_peer}));
  ASSERT_TRUE(id);
  // A caller that comes along meanwhile shares the outcome.
  auto joined = b.swarm->dial(DialOpts::address(refused.with(Component::p2p(peer))));
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, *id);
  auto err = wait_for<OutgoingConnectionError>(io, b, {}, 5s);
  ASSERT_TRUE(err);
  run_for(io, 100ms);
  EXPECT_EQ(b.count<OutgoingConnectionError>(), 0u);
  EXPECT_EQ(err->connection_id, *id);
  ASSERT_TRUE(err->peer_id);
  EXPECT_EQ(*err->peer_id, peer);
  EXPECT_EQ(err->error.kind, DialError::Kind::Transport);
  const auto& text = err->error.message;
  for (const auto& a : {silent, refused, other_peer}) EXPECT_TRUE(mentions(text, a)) << a.to_string() << "\n" << text;
  EXPECT_NE(text.find("timed out"), std::string::npos) << text;
  EXPECT_NE(text.find("refused"), std::string::npos) << text;
  EXPECT_NE(text.find("peer id"), std::string::npos) << text;
  EXPECT_EQ(b.swarm->num_connected_peers(), 0u);
  // The dial is over: a new one starts afresh.
  auto again = b.swarm->dial(DialOpts::peer(peer, {refused}));
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *id);
  EXPECT_TRUE(wait_for<OutgoingConnectionError>(io, b, {}, 5s));
}

// Two live addresses raced from the same start: one wins, the other attempt
// is cancelled or, if it completed too, closed, so both ends are left with
// one connection.
TEST(SwarmDial, RacedAddressesLeaveOneConnection) {
  asio::io_context io;
  NodeOptions opts;
  opts.keep_alive = true;
  opts.swarm.dial_stagger = 0ms;
  TestNode a(io, opts), b(io, opts);
  auto v4 = a.listen(io).without_peer_id();
  auto v6 = a.listen(io, "/ip6/::1/tcp/0").without_peer_id();
  auto id = b.swarm->dial(DialOpts::peer(a.peer(), {v4, v6}));
  ASSERT_TRUE(id);
  auto up = wait_for<ConnectionEstablished>(io, b);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->connection_id, *id);
  EXPECT_TRUE(run_until(io, [&] { return a.swarm->connections_to(b.peer()).size() == 1; }, 5s));
  run_for(io, 300ms);
  EXPECT_EQ(b.swarm->connections_to(a.peer()).size(), 1u);
  EXPECT_EQ(a.swarm->connections_to(b.peer()).size(), 1u);
  EXPECT_EQ(b.count<ConnectionEstablished>(), 0u);
  EXPECT_EQ(b.count<OutgoingConnectionError>(), 0u);
}

// Both peers dial each other at the same moment, by peer id through their
// request-response layers, with requests waiting for the connection: every
// request is answered both ways, whatever connections the race leaves.
TEST(SwarmDial, SimultaneousDialsBothWaysKeepRequestsFlowing) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    asio::io_context io;
    TestNode a(io), b(io);
    auto addr_a = a.listen(io);
    auto addr_b = b.listen(io);
    a.swarm->address_book().add(b.peer(), addr_b);
    b.swarm->address_book().add(a.peer(), addr_a);

    auto from_a = a.rr->send_request(b.peer(), bytes("from a"));
    auto from_b = b.rr->send_request(a.peer(), bytes("from b"));
    ASSERT_TRUE(a.swarm->dial(DialOpts::peer(b.peer())));
    ASSERT_TRUE(b.swarm->dial(DialOpts::peer(a.peer())));

    std::map<TestNode*, bool> answered, heard;
    auto step = [&](TestNode& n) {
      while (auto m = n.take<RequestResponseMessage>()) {
        if (auto* req = std::get_if<InboundRequest>(&m->message)) {
          EXPECT_TRUE(n.rr->send_response(std::move(req->channel), bytes("ACK")));
          answered[&n] = true;
        } else if (auto* resp = std::get_if<OutboundResponse>(&m->message)) {
          EXPECT_EQ(resp->request_id.value, (&n == &a ? from_a : from_b).value);
          EXPECT_EQ(resp->response, bytes("ACK"));
          heard[&n] = true;
        }
      }
      EXPECT_EQ(n.count<RequestResponseOutboundFailure>(), 0u);
    };
    ASSERT_TRUE(run_until(io, [&] {
      step(a);
      step(b);
      return heard[&a] && heard[&b];
    }));
    EXPECT_TRUE(answered[&a] && answered[&b]);
    EXPECT_EQ(a.count<OutgoingConnectionError>(), 0u);
    EXPECT_EQ(b.count<OutgoingConnectionError>(), 0u);
    // At most one connection each way.
    EXPECT_LE(a.swarm->connections_to(b.peer()).size(), 2u);
    // And the connectivity still works for a request sent now.
    auto later = a.rr->send_request(b.peer(), bytes("later"));
    auto req = wait_for<RequestResponseMessage>(io, b);
    ASSERT_TRUE(req);
    auto* in = std::get_if<InboundRequest>(&req->message);
    ASSERT_TRUE(in);
    EXPECT_TRUE(b.rr->send_response(std::move(in->channel), bytes("ACK")));
    auto resp = wait_for<RequestResponseMessage>(io, a);
    ASSERT_TRUE(resp);
    auto* out = std::get_if<OutboundResponse>(&resp->message);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->request_id.value, later.value);
  }
}

// Host names resolve when dialled: /dns4 to A records, /dns to any, each
// resolved address dialled with the name's /p2p/ suffix, which still has to
// match the peer met there. "localhost" resolves from /etc/hosts, or as
// loopback, with no network. A name that cannot be one ("no..such": an
// empty label) fails without a query leaving the machine.
TEST(SwarmDial, HostNamesResolveWhenDialled) {
  asio::io_context io;
  NodeOptions opts;
  opts.swarm.upgrade_timeout = 2s;
  TestNode a(io, opts);
  auto listening = a.listen(io);
  auto port = listening.components()[1].port().value();
  auto other = PeerId::random();
  struct Case {
    std::string addr;
    bool connects;
    std::vector<std::string> error_mentions;
  };
  const std::vector<Case> cases = {
      {fmt::format("/dns4/localhost/tcp/{}/p2p/{}", port, a.peer()), true, {}},
      {fmt::format("/dns/localhost/tcp/{}/p2p/{}", port, a.peer()), true, {}},
      {fmt::format("/dns4/localhost/tcp/{}", port), true, {}},
      {fmt::format("/dns4/localhost/tcp/{}/p2p/{}", port, other), false, {"peer id", "/ip4/127.0.0.1"}},
      {fmt::format("/dns4/no..such.invalid/tcp/{}/p2p/{}", port, a.peer()), false,
       {"cannot resolve host no..such.invalid", "/dns4/no..such.invalid"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    TestNode b(io, opts);
    auto addr = Multiaddr::parse(c.addr);
    ASSERT_TRUE(addr) << addr.error().to_string();
    ASSERT_TRUE(b.swarm->dial(DialOpts::address(*addr)));
    if (c.connects) {
      auto up = wait_for<ConnectionEstablished>(io, b, {}, 5s);
      ASSERT_TRUE(up);
      EXPECT_EQ(up->peer_id, a.peer());
      // The connection is to the address the name resolved to.
      EXPECT_EQ(up->endpoint.remote_address().without_peer_id(), listening.without_peer_id());
    } else {
      auto err = wait_for<OutgoingConnectionError>(io, b, {}, 5s);
      ASSERT_TRUE(err);
      for (const auto& m : c.error_mentions) EXPECT_NE(err->error.message.find(m), std::string::npos) << err->error.message;
      EXPECT_EQ(b.swarm->num_connected_peers(), 0u);
    }
    b.swarm->shutdown();
    run_for(io, 20ms);
  }
}

// /dns6 takes AAAA records only: it never reaches the IPv4 listener on the
// same port. Where "localhost" has an IPv6 address it reaches the ::1
// listener; where it has none (no "::1 localhost" in /etc/hosts) the dial
// fails naming the host.
TEST(SwarmDial, Dns6TakesOnlyIpv6Addresses) {
  asio::io_context io;
  TestNode a(io);
  std::optional<Multiaddr> v6;
  try {
    v6 = a.listen(io, "/ip6/::1/tcp/0");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  auto port = v6->components()[1].port().value();
  // An IPv4 listener of its own on the same port, when that port is free.
  TestNode decoy(io);
  (void)decoy.swarm->listen_on(*Multiaddr::parse(fmt::format("/ip4/127.0.0.1/tcp/{}", port)));
  boost::system::error_code ec;
  tcp::resolver resolver(io);
  bool has_v6 = !resolver.resolve(tcp::v6(), "localhost", "1", tcp::resolver::numeric_service, ec).empty() && !ec;

  TestNode b(io);
  ASSERT_TRUE(b.swarm->dial(DialOpts::address(*Multiaddr::parse(fmt::format("/dns6/localhost/tcp/{}", port)))));
  if (has_v6) {
    auto up = wait_for<ConnectionEstablished>(io, b, {}, 5s);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->peer_id, a.peer());
    EXPECT_TRUE(up->endpoint.remote_address().has(Protocol::ip6)) << up->endpoint.remote_address().to_string();
  } else {
    auto err = wait_for<OutgoingConnectionError>(io, b, {}, 5s);
    ASSERT_TRUE(err);
    EXPECT_NE(err->error.message.find("localhost"), std::string::npos) << err->error.message;
    EXPECT_EQ(b.swarm->num_connected_peers(), 0u);
  }
  EXPECT_FALSE(b.swarm->is_connected(decoy.peer()));
}

}  // namespace
}  // namespace p2p::testing
