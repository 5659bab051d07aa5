// The node's swarm as built: bootstrap addresses in the routing table, and
// the listen step (TCP as configured, QUIC beside it on the same port; a
// QUIC address that cannot be had costs only QUIC).
#include "network/build_swarm.hpp"

#include "base/log.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <optional>

namespace network {
namespace {

namespace asio = boost::asio;

std::unique_ptr<PellumSwarm> make(asio::io_context& io, const std::vector<p2p::Multiaddr>& bootstrap = {}) {
  auto s = build_swarm(io.get_executor(), p2p::Keypair::generate(), *p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"),
                       bootstrap);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return std::move(*s);
}

// Runs until `swarm` produced an event matching `pred`.
template <class F>
bool wait_for(asio::io_context& io, PellumSwarm& swarm, F pred, std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
    while (auto ev = swarm.try_next_event())
      if (pred(*ev)) return true;
  }
  return false;
}

TEST(BuildSwarm, BootstrapAddressesNamingAPeerGoIntoTheRoutingTable) {
  asio::io_context io;
  auto a = make(io);
  std::optional<p2p::Multiaddr> listen;
  ASSERT_TRUE(wait_for(io, *a, [&](const MeshEvent& ev) {
    auto* se = std::get_if<p2p::SwarmEvent>(&ev);
    if (auto* l = se ? std::get_if<p2p::NewListenAddr>(se) : nullptr) listen = l->address;
    return listen.has_value();
  }));
  auto stranger = p2p::PeerId::random();
  // One address without a peer id (skipped), one with A's.
  auto b = make(io, {*listen, listen->with(p2p::Component::p2p(a->local_peer_id()))});

  bool routed = false;
  ASSERT_TRUE(wait_for(io, *b, [&](const MeshEvent& ev) {
    auto* be = std::get_if<PellumBehaviourEvent>(&ev);
    auto* k = be ? std::get_if<KademliaBehaviourEvent>(be) : nullptr;
    auto* r = k ? std::get_if<p2p::kad::RoutingUpdated>(&k->event) : nullptr;
    routed = r && r->peer == a->local_peer_id() && r->addresses == std::vector<p2p::Multiaddr>{*listen};
    return routed;
  }));
  // Dials by peer id find the address there.
  ASSERT_TRUE(b->dial(p2p::DialOpts::peer(a->local_peer_id())));
  EXPECT_TRUE(wait_for(io, *b, [&](const MeshEvent& ev) {
    auto* se = std::get_if<p2p::SwarmEvent>(&ev);
    auto* c = se ? std::get_if<p2p::ConnectionEstablished>(se) : nullptr;
    return c && c->peer_id == a->local_peer_id();
  }));
  auto unknown = b->dial(p2p::DialOpts::peer(stranger));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, p2p::DialError::Kind::NoAddresses);
}


TEST(QuicListenAddress, ReplacesEachTcpComponent) {
  struct Case {
    const char* listen;
    const char* quic;  // nullptr: none
  };
  const Case cases[] = {
      {"/ip4/0.0.0.0/tcp/9000", "/ip4/0.0.0.0/udp/9000/quic-v1"},
      {"/ip6/::/tcp/4001", "/ip6/::/udp/4001/quic-v1"},
      {"/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/udp/0/quic-v1"},
      {"/ip4/127.0.0.1/tcp/9000/p2p/12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv",
       "/ip4/127.0.0.1/udp/9000/quic-v1/p2p/12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv"},
      {"/ip4/127.0.0.1/udp/9000/quic-v1", nullptr},
      {"/dns4/example.com/udp/53", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    auto got = quic_listen_address(*p2p::Multiaddr::parse(c.listen));
    if (!c.quic) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->to_string(), c.quic);
  }
}

// The listen addresses the swarm announced within a moment of start-up.
std::vector<p2p::Multiaddr> announced(asio::io_context& io, PellumSwarm& swarm) {
  io.run_for(std::chrono::milliseconds(100));
  std::vector<p2p::Multiaddr> out;
  while (auto ev = swarm.try_next_event()) {
    if (auto* s = std::get_if<p2p::SwarmEvent>(&*ev))
      if (auto* l = std::get_if<p2p::NewListenAddr>(s)) out.push_back(l->address);
  }
  return out;
}

bool has_quic(const std::vector<p2p::Multiaddr>& addrs) {
  return std::any_of(addrs.begin(), addrs.end(), [](const auto& a) { return a.has(p2p::Protocol::quic_v1); });
}

TEST(BuildSwarm, AlsoListensOnQuic) {
  asio::io_context io;
  auto swarm = build_swarm(io.get_executor(), p2p::Keypair::generate(), *p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"),
                           {}, {.gossip_heartbeat = std::chrono::milliseconds(1000)});
  ASSERT_TRUE(swarm) << swarm.error().to_string();
  auto addrs = announced(io, **swarm);
  EXPECT_TRUE(has_quic(addrs));
  EXPECT_TRUE(std::any_of(addrs.begin(), addrs.end(), [](const auto& a) { return a.has(p2p::Protocol::tcp); }));
}

TEST(BuildSwarm, QuicPortTakenOnlyCostsQuic) {
  asio::io_context io;
  base::log::init("pellum_node=info", false);
  // A UDP port whose TCP namesake is free: another test's socket may hold
  // that one (an outbound connection's ephemeral port, say).
  const auto loopback = asio::ip::make_address("127.0.0.1");
  std::optional<asio::ip::udp::socket> taken;
  unsigned short port = 0;
  for (int attempt = 0; attempt < 50 && port == 0; ++attempt) {
    taken.emplace(io, asio::ip::udp::endpoint(loopback, 0));
    asio::ip::tcp::acceptor probe(io);
    boost::system::error_code ec;
    probe.open(asio::ip::tcp::v4(), ec);
    if (!ec) probe.bind(asio::ip::tcp::endpoint(loopback, taken->local_endpoint().port()), ec);
    if (!ec) port = taken->local_endpoint().port();
  }
  ASSERT_NE(port, 0) << "no UDP port with a free TCP namesake";
  auto listen = p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port));
  ::testing::internal::CaptureStdout();
  auto swarm = build_swarm(io.get_executor(), p2p::Keypair::generate(), *listen, {},
                           {.gossip_heartbeat = std::chrono::milliseconds(1000)});
  auto out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(swarm) << swarm.error().to_string();
  auto addrs = announced(io, **swarm);
  EXPECT_FALSE(has_quic(addrs));
  EXPECT_FALSE(addrs.empty());
  // The warning names the derived address and the error; no info line claims QUIC.
  auto warning = "QUIC listen failed for /ip4/127.0.0.1/udp/" + std::to_string(port) + "/quic-v1: ";
  auto at = out.find(warning);
  ASSERT_NE(at, std::string::npos) << out;
  auto line = out.rfind('\n', at);
  line = line == std::string::npos ? 0 : line + 1;
  EXPECT_NE(out.substr(line, at - line).find("WARN"), std::string::npos) << "logged at warn level: " << out;
  EXPECT_GT(out.find('\n', at), at + warning.size()) << "the error follows: " << out;
  EXPECT_EQ(out.find("Also listening on QUIC"), std::string::npos) << out;
}

TEST(BuildSwarm, QuicLineNamesTheDerivedAddress) {
  asio::io_context io;
  base::log::init("pellum_node=info", false);
  ::testing::internal::CaptureStdout();
  auto swarm = build_swarm(io.get_executor(), p2p::Keypair::generate(), *p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"),
                           {}, {.gossip_heartbeat = std::chrono::milliseconds(1000)});
  auto out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(swarm) << swarm.error().to_string();
  EXPECT_NE(out.find("Also listening on QUIC: /ip4/127.0.0.1/udp/0/quic-v1"), std::string::npos) << out;
}

// A TCP port in use ends the build before QUIC is tried: the UDP port stays
// free and nothing listens.
TEST(BuildSwarm, TcpPortInUseFailsBeforeQuic) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = taken.local_endpoint().port();
  ::testing::internal::CaptureStdout();
  auto swarm = build_swarm(io.get_executor(), p2p::Keypair::generate(),
                           *p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port)), {});
  auto out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(swarm);
  EXPECT_EQ(out.find("QUIC"), std::string::npos) << out;
  boost::system::error_code ec;
  asio::ip::udp::socket udp(io);
  udp.open(asio::ip::udp::v4());
  udp.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_FALSE(ec) << ec.message();
}

// The per-IP inbound limit reaches the swarm: from one address, the
// connections past it are closed as soon as they are accepted, the others
// are left to their upgrade. The address is one of the test's own, not
// 127.0.0.1: the swarm announces itself by mDNS, and any node on the same
// network that hears it dials it from 127.0.0.1, taking one of that
// address's places (rightly) and leaving the test's last one refused.
TEST(BuildSwarm, InboundConnectionsPerIpFollowTheOption) {
  struct Case {
    const char* name;
    SwarmOptions options;
    size_t allowed;
    const char* source;  // where the test's connections come from
  } cases[] = {
      {"default", {}, 16, "127.77.0.1"},
      {"configured", {.max_inbound_per_ip = 3}, 3, "127.77.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto swarm = build_swarm(io.get_executor(), p2p::Keypair::generate(),
                             *p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"), {}, c.options);
    ASSERT_TRUE(swarm) << swarm.error().to_string();
    std::optional<uint16_t> port;
    for (const auto& a : announced(io, **swarm))
      if (a.has(p2p::Protocol::tcp))
        for (const auto& comp : a.components())
          if (comp.protocol() == p2p::Protocol::tcp) port = comp.port();
    ASSERT_TRUE(port);

    // One more than allowed, each read until the swarm ends it (what it
    // sends first, its multistream header, is read past).
    const size_t count = c.allowed + 1;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> conns;
    std::vector<bool> closed(count, false);
    std::vector<std::array<uint8_t, 256>> bufs(count);
    std::function<void(size_t)> read = [&](size_t i) {
      conns[i]->async_read_some(asio::buffer(bufs[i]), [&, i](boost::system::error_code ec, size_t) {
        if (ec) {
          closed[i] = ec != asio::error::operation_aborted;
          return;
        }
        read(i);
      });
    };
    for (size_t i = 0; i < count; ++i) {
      conns.push_back(std::make_unique<asio::ip::tcp::socket>(io));
      conns[i]->open(asio::ip::tcp::v4());
      conns[i]->bind({asio::ip::make_address(c.source), 0});
      conns[i]->connect({asio::ip::make_address("127.0.0.1"), *port});
      read(i);
      io.restart();
      io.run_for(std::chrono::milliseconds(10));  // accepted in this order
    }
    // Until the one past the limit is closed (a loaded machine may take a
    // while), then a moment more in which a wrongly closed one would show.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!closed[count - 1] && std::chrono::steady_clock::now() < end) {
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
    }
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(closed[i], i >= c.allowed) << "connection " << i;
    for (auto& s : conns) s->close();
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
}

// What a peer learns of the node by identify: the protocol version, and
// every child protocol of the behaviour that takes streams.
TEST(BuildSwarm, IdentifyAnnouncesTheVersionAndTheProtocols) {
  asio::io_context io;
  auto a = make(io);
  std::optional<p2p::Multiaddr> listen;
  ASSERT_TRUE(wait_for(io, *a, [&](const MeshEvent& ev) {
    auto* se = std::get_if<p2p::SwarmEvent>(&ev);
    if (auto* l = se ? std::get_if<p2p::NewListenAddr>(se) : nullptr) listen = l->address;
    return listen.has_value();
  }));
  auto b = make(io);
  ASSERT_TRUE(b->dial(p2p::DialOpts::address(listen->with(p2p::Component::p2p(a->local_peer_id())))));
  std::optional<p2p::IdentifyInfo> info;
  ASSERT_TRUE(wait_for(io, *b, [&](const MeshEvent& ev) {
    auto* be = std::get_if<PellumBehaviourEvent>(&ev);
    auto* i = be ? std::get_if<IdentifyBehaviourEvent>(be) : nullptr;
    auto* r = i ? std::get_if<p2p::IdentifyReceived>(&i->event) : nullptr;
    if (r) info = r->info;
    return info.has_value();
  }));
  EXPECT_EQ(info->protocol_version, "/pellum/identify/1.0.0");
  for (const char* p : {"/meshsub/1.1.0", "/meshsub/1.0.0", "/ipfs/kad/1.0.0", "/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0",
                        "/pellum/bilateral/1.0.0", "/libp2p/circuit/relay/0.2.0/hop",
                        "/libp2p/circuit/relay/0.2.0/stop", "/libp2p/autonat/1.0.0", "/ipfs/ping/1.0.0"})
    EXPECT_NE(std::find(info->protocols.begin(), info->protocols.end(), p), info->protocols.end()) << p;
}

TEST(BuildSwarm, RelayServerLimitsFollowTheSwitch) {
  auto on = relay_server_config(true);
  auto off = relay_server_config(false);
  for (const auto* c : {&on, &off}) {
    EXPECT_EQ(c->max_reservations_per_peer, 4u);
    EXPECT_EQ(c->reservation_duration, std::chrono::seconds(3600));
    EXPECT_EQ(c->max_circuits_per_peer, 4u);
    EXPECT_EQ(c->max_circuit_duration, std::chrono::seconds(120));
    EXPECT_EQ(c->max_circuit_bytes, 131072u);
    EXPECT_EQ(c->per_peer.limit, 30u);
    EXPECT_EQ(c->per_peer.interval, std::chrono::seconds(120));
    EXPECT_EQ(c->per_ip.limit, 60u);
    EXPECT_EQ(c->per_ip.interval, std::chrono::seconds(60));
  }
  EXPECT_EQ(on.max_reservations, 128u);
  EXPECT_EQ(on.max_circuits, 16u);
  EXPECT_EQ(off.max_reservations, 0u);
  EXPECT_EQ(off.max_circuits, 0u);
}

TEST(BuildSwarm, RelaySwitchDecidesWhetherReservationsAreGranted) {
  for (bool relay_server : {true, false}) {
    SCOPED_TRACE(relay_server ? "switch on" : "switch off");
    asio::io_context io;
    auto relay = build_swarm(io.get_executor(), p2p::Keypair::generate(),
                             *p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"), {},
                             {.relay_server = relay_server});
    ASSERT_TRUE(relay) << relay.error().to_string();
    std::optional<p2p::Multiaddr> relay_addr;
    ASSERT_TRUE(wait_for(io, **relay, [&](const MeshEvent& ev) {
      auto* se = std::get_if<p2p::SwarmEvent>(&ev);
      auto* l = se ? std::get_if<p2p::NewListenAddr>(se) : nullptr;
      if (l && l->address.has(p2p::Protocol::tcp)) relay_addr = l->address;
      return relay_addr.has_value();
    }));
    auto circuit = relay_addr->with(p2p::Component::p2p((*relay)->local_peer_id()))
                       .with(*p2p::Component::bare(p2p::Protocol::p2p_circuit));
    auto peer = make(io);
    ASSERT_TRUE(peer->listen_on(circuit));
    std::optional<bool> granted;
    std::optional<p2p::relay::Status> refusal;
    auto reservation_outcome = [&](const MeshEvent& ev) {
      auto* be = std::get_if<PellumBehaviourEvent>(&ev);
      auto* rc = be ? std::get_if<RelayClientBehaviourEvent>(be) : nullptr;
      if (!rc) return false;
      if (std::holds_alternative<p2p::relay::RelayReservationAccepted>(rc->event)) granted = true;
      if (auto* f = std::get_if<p2p::relay::RelayReservationFailed>(&rc->event)) {
        granted = false;
        refusal = f->status;
      }
      return granted.has_value();
    };
    // Both run: the relay's loop serves while the peer's is watched.
    ASSERT_TRUE(wait_for(io, *peer, [&](const MeshEvent& ev) {
      while ((*relay)->try_next_event()) {
      }
      return reservation_outcome(ev);
    }));
    EXPECT_EQ(*granted, relay_server);
    if (!relay_server) {
      EXPECT_EQ(refusal, p2p::relay::Status::ReservationRefused);
    }
  }
}

}  // namespace
}  // namespace network
