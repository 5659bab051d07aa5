#include "network/build_swarm.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace network {
namespace {

namespace asio = boost::asio;

std::unique_ptr<PellumSwarm> make(asio::io_context& io, const std::vector<p2p::Multiaddr>& bootstrap = {}) {
  auto s = build_swarm(io.get_executor(), p2p::Keypair::generate(), *p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"),
                       bootstrap, false);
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

}  // namespace
}  // namespace network
