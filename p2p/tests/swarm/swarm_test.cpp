#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

#include "swarm/swarm_fixture.hpp"

namespace p2p::testing {
namespace {

using namespace std::chrono_literals;


// Every behaviour runs the same over either transport.
constexpr const char* kTransports[] = {"/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/udp/0/quic-v1"};

TEST(Swarm, DialsConnectsAndIdentifiesBothWays) {
  for (const char* where : kTransports) {
  SCOPED_TRACE(where);
  asio::io_context io;
  NodeOptions opts;
  opts.keep_alive = true;
  TestNode a(io, opts), b(io, opts);
  auto addr = a.listen(io, where);
  ASSERT_TRUE(b.swarm->dial(DialOpts::address(addr)));

  auto on_a = wait_for<ConnectionEstablished>(io, a);
  auto on_b = wait_for<ConnectionEstablished>(io, b);
  ASSERT_TRUE(on_a && on_b);
  EXPECT_EQ(on_a->peer_id, b.peer());
  EXPECT_EQ(on_b->peer_id, a.peer());
  EXPECT_FALSE(on_a->endpoint.is_dialer());
  EXPECT_TRUE(on_b->endpoint.is_dialer());
  EXPECT_EQ(on_b->endpoint.remote_address(), addr);
  EXPECT_EQ(on_b->endpoint.to_string(), fmt::format("Dialer {{ address: {} }}", addr));
  EXPECT_EQ(a.swarm->num_connected_peers(), 1u);
  EXPECT_EQ(b.swarm->num_connected_peers(), 1u);

  for (auto* n : {&a, &b}) {
    auto id = wait_for<IdentifyReceived>(io, *n);
    ASSERT_TRUE(id);
    const auto& other = n == &a ? b : a;
    EXPECT_EQ(id->peer_id, other.peer());
    EXPECT_EQ(id->info.protocol_version, "/pellum/identify/1.0.0");
    EXPECT_TRUE(PeerId::from_public_key(id->info.public_key) == other.peer());
    for (auto p : {kIdentifyProtocol, kIdentifyPushProtocol, kPingProtocol, kTestProtocol})
      EXPECT_NE(std::find(id->info.protocols.begin(), id->info.protocols.end(), p), id->info.protocols.end()) << p;
    ASSERT_TRUE(id->info.observed_addr);
  }
  // A told B where it listens, so B can now find it by peer id alone.
  auto known = b.swarm->address_book().addresses(a.peer());
  EXPECT_NE(std::find(known.begin(), known.end(), addr.without_peer_id()), known.end());
  }
}

TEST(Swarm, PingsBothWays) {
  for (const char* where : kTransports) {
  SCOPED_TRACE(where);
  asio::io_context io;
  NodeOptions opts;
  opts.keep_alive = true;
  opts.ping.interval = 100ms;
  TestNode a(io, opts), b(io, opts);
  auto addr = a.listen(io, where);
  ASSERT_TRUE(b.swarm->dial(DialOpts::address(addr)));
  for (auto* n : {&a, &b}) {
    for (int round = 0; round < 2; ++round) {
      auto p = wait_for<PingEvent>(io, *n);
      ASSERT_TRUE(p);
      ASSERT_TRUE(p->result) << p->result.error().to_string();
      EXPECT_EQ(p->peer, (n == &a ? b : a).peer());
    }
  }
  }
}

TEST(Swarm, DialRefusalsComeBackAtOnce) {
  asio::io_context io;
  TestNode a(io);
  struct Case {
    DialOpts opts;
    DialError::Kind kind;
  };
  std::vector<Case> cases;
  cases.push_back({DialOpts::peer(PeerId::random()), DialError::Kind::NoAddresses});
  cases.push_back({DialOpts::peer(a.peer()), DialError::Kind::LocalPeerId});
  cases.push_back({DialOpts::address(*Multiaddr::parse("/ip4/127.0.0.1/udp/9/quic")), DialError::Kind::Transport});
  for (auto& c : cases) {
    auto r = a.swarm->dial(c.opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
  }
}

// Handed on as a base::Error (a request's DialFailure cause), a dial error
// keeps its kind beside its text.
TEST(Swarm, DialErrorsKeepTheirKindAsErrors) {
  struct Case {
    DialError::Kind kind;
    const char* name;
  };
  const Case cases[] = {
      {DialError::Kind::LocalPeerId, "local_peer_id"}, {DialError::Kind::NoAddresses, "no_addresses"},
      {DialError::Kind::PeerCondition, "peer_condition"}, {DialError::Kind::WrongPeerId, "wrong_peer_id"},
      {DialError::Kind::Aborted, "aborted"}, {DialError::Kind::Transport, "transport"},
  };
  for (const auto& c : cases) {
    base::Error e = DialError{c.kind, "No address to dial"}.to_error();
    EXPECT_EQ(e.message(), "No address to dial");
    EXPECT_EQ(e.kind(), c.kind) << c.name;
    EXPECT_EQ(base::kind_name(e.kind()), c.name);
    EXPECT_NE(e.kind(), Errc::closed) << "another enum's kind of the same number is another kind";
  }
}

TEST(Swarm, FailedDialsReportOutgoingConnectionErrors) {
  asio::io_context io;
  TestNode a(io), b(io);
  auto addr = a.listen(io);
  // Nothing listens on the port of a listener we close again.
  TestNode c(io);
  auto gone = c.listen(io);
  c.swarm->shutdown();
  run_for(io, 50ms);

  auto wrong = addr.without_peer_id().with(Component::p2p(PeerId::random()));
  for (const auto& target : {gone, wrong}) {
    auto id = b.swarm->dial(DialOpts::address(target));
    ASSERT_TRUE(id);
    auto err = wait_for<OutgoingConnectionError>(io, b);
    ASSERT_TRUE(err) << target.to_string();
    EXPECT_EQ(err->connection_id, *id);
    EXPECT_FALSE(err->error.message.empty());
  }
  EXPECT_EQ(b.swarm->num_connected_peers(), 0u);
}

TEST(Swarm, IdleConnectionClosesOnceNothingNeedsIt) {
  for (const char* where : kTransports) {
  SCOPED_TRACE(where);
  asio::io_context io;
  TestNode a(io), b(io);
  auto addr = a.listen(io, where);
  ASSERT_TRUE(b.swarm->dial(DialOpts::address(addr)));
  ASSERT_TRUE(wait_for<ConnectionEstablished>(io, b));
  // Identify runs, then neither side has a reason to keep the connection.
  auto closed = wait_for<ConnectionClosed>(io, b);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->num_established, 0u);
  EXPECT_TRUE(run_until(io, [&] { return a.swarm->num_connected_peers() == 0; }));
  }
}

// A peer whose every stream is refused at once (as a node refuses a
// request over its limits) still uses the connection: the idle time counts
// from the last stream, not from the first moment nothing was open.
TEST(Swarm, ShortStreamsKeepAConnectionFromGoingIdle) {
  for (const char* where : kTransports) {
  SCOPED_TRACE(where);
  // Takes each stream and drops it before anyone else gets a turn.
  struct Refuser : ProtocolHandler {
    std::vector<std::string> protocols() const override { return {"/test/refused/1.0.0"}; }
    void on_inbound_stream(const ConnectionPtr&, NegotiatedStream s) override { s.stream->reset(); }
  };
  asio::io_context io;
  NodeOptions quick;
  quick.swarm.idle_connection_timeout = 300ms;
  TestNode a(io, quick);
  a.swarm->add_handler(std::make_shared<Refuser>());
  NodeOptions kept;
  kept.keep_alive = true;
  TestNode b(io, kept);
  auto addr = a.listen(io, where);
  ASSERT_TRUE(b.swarm->dial(DialOpts::address(addr)));
  ASSERT_TRUE(wait_for<ConnectionEstablished>(io, b));
  bool sending = true;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Four times the idle timeout, a stream every 50 ms.
        for (int i = 0; i < 24; ++i) {
          auto conns = b.swarm->connections_to(a.peer());
          if (conns.empty()) break;
          std::vector<std::string> protos(1, "/test/refused/1.0.0");
          (void)co_await conns.front()->open_stream(std::move(protos));
          asio::steady_timer t(io, 50ms);
          co_await t.async_wait(asio::use_awaitable);
        }
        sending = false;
      },
      asio::detached);
  EXPECT_TRUE(run_until(io, [&] { return !sending; }));
  EXPECT_FALSE(b.take<ConnectionClosed>()) << "closed as idle while streams kept coming";
  EXPECT_EQ(a.swarm->num_connected_peers(), 1u);
  // Once they stop, the connection is idle and goes.
  EXPECT_TRUE(wait_for<ConnectionClosed>(io, b, {}, 3s));
  }
}

TEST(Swarm, ListensOnFurtherAddressesAndRefusesBadOnes) {
  asio::io_context io;
  TestNode a(io);
  auto first = a.listen(io);
  auto second = a.listen(io, "/ip6/::1/tcp/0");
  EXPECT_NE(first, second);
  EXPECT_EQ(a.swarm->listen_addresses().size(), 2u);
  auto port = first.components()[1].port();
  EXPECT_FALSE(a.swarm->listen_on(*Multiaddr::parse(fmt::format("/ip4/127.0.0.1/tcp/{}", *port))));
  EXPECT_FALSE(a.swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/udp/0")));
}

TEST(Swarm, UnspecifiedListenAddressIsAnnouncedPerInterface) {
  asio::io_context io;
  TestNode a(io);
  ASSERT_TRUE(a.swarm->listen_on(*Multiaddr::parse("/ip4/0.0.0.0/tcp/0")));
  auto ev = wait_for<NewListenAddr>(io, a);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->address.components()[0].value_text().rfind("0.0.0.0", 0), std::string::npos) << ev->address.to_string();
}

// A client that connects and never finishes the handshake is cut off by the
// upgrade timeout, and a well-behaved peer connects meanwhile as usual (from
// an address of its own: one address holds only so many connections).
TEST(Swarm, StalledHandshakeIsCutOffWithoutHarmingOthers) {
  asio::io_context io;
  NodeOptions opts;
  opts.swarm.upgrade_timeout = 300ms;
  opts.keep_alive = true;
  TestNode a(io, opts), b(io, opts);
  auto addr = a.listen(io);
  auto ep = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), *addr.components()[1].port());

  std::vector<std::unique_ptr<asio::ip::tcp::socket>> stalled;
  for (int i = 0; i < 20; ++i) {
    auto s = std::make_unique<asio::ip::tcp::socket>(io);
    s->open(asio::ip::tcp::v4());
    s->bind({asio::ip::make_address(i < 10 ? "127.0.0.2" : "127.0.0.3"), 0});
    s->connect(ep);
    if (i % 2) asio::write(*s, asio::buffer(std::string("\x13/multistream/1.0.0\n")));
    stalled.push_back(std::move(s));
  }
  ASSERT_TRUE(b.swarm->dial(DialOpts::address(addr)));
  ASSERT_TRUE(wait_for<ConnectionEstablished>(io, b));
  ASSERT_TRUE(run_until(io, [&] { return a.count<IncomingConnectionError>() == 20; }, 5s));
  EXPECT_EQ(a.swarm->num_connected_peers(), 1u);
  EXPECT_TRUE(wait_for<IdentifyReceived>(io, b));
}

}  // namespace
}  // namespace p2p::testing
