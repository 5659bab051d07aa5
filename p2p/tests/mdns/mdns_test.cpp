/*
 * Runs mDNS discovery over real multicast on loopback, between two nodes or between a node and
 * hand-made packets. Each MdnsNode joins a Swarm to an Mdns handler and logs the handler's events.
 * Tests drive the shared io_context until the log or the count of known peers shows what they wait
 * for. To show that nothing happens, they run it for a fixed time instead and look again.
 */
#include "p2p/mdns.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>

#include "dns/message.hpp"
#include "swarm/swarm_fixture.hpp"

namespace p2p::mdns {
namespace {

using testing::run_until;
using udp = asio::ip::udp;

// These tests multicast, so they run only in the private network namespace
// of tests/interop/mdns/netns-multicast-run (the ctest entry "mdns_netns"),
// whose loopback carries multicast; anywhere else they skip.
bool loopback_multicast() {
  // The variable is checked before any socket is opened, so an ordinary test run sends and joins
  // nothing.
  if (!std::getenv("PELLUM_NETNS_MULTICAST")) return false;
  asio::io_context io;
  udp::socket s(io, udp::v4());
  boost::system::error_code ec;
  // Joining the group tests whether loopback really carries multicast; with the error_code a
  // failure leads to a skip instead of an exception.
  s.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4("224.0.0.251"),
                                               asio::ip::make_address_v4("127.0.0.1")),
               ec);
  return !ec;
}

// A node listening on loopback with its event log. Setup errors throw, because gtest's fatal
// assertions cannot be used in a constructor. The event callback holds `this`, so a node must stay
// where it was built while its handler can still run.
struct MdnsNode {
  MdnsNode(asio::io_context& io, MdnsConfig config = {}) {
    auto sw = Swarm::create(io.get_executor(), Keypair::generate(), {},
                            [](SwarmEvent) -> asio::awaitable<void> { co_return; });
    if (!sw) throw std::runtime_error(sw.error().report());
    swarm = std::move(*sw);
    auto m = Mdns::create(io.get_executor(), config, [this](MdnsEvent e) -> asio::awaitable<void> {
      events.push_back(std::move(e));
      co_return;
    });
    if (!m) throw std::runtime_error(m.error().report());
    mdns = *m;
    // Added before listening starts, so the handler is in place when the swarm announces the
    // address.
    swarm->add_handler(mdns);
    // Port 0 lets the system pick a free port, so several nodes can run side by side.
    if (!swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"))) throw std::runtime_error("listen");
    run_until(io, [&] { return !swarm->listen_addresses().empty(); });
    // The swarm tells its handlers of the new address on its next turn.
    testing::run_for(io, std::chrono::milliseconds(20));
  }
  ~MdnsNode() {
    mdns->shutdown();
    swarm->shutdown();
  }
  // Searches the whole log, so it stays true after the peer has expired; use expired() to see that
  // it left.
  bool discovered(const PeerId& peer) const {
    for (const auto& e : events)
      if (auto* d = std::get_if<Discovered>(&e))
        for (const auto& [p, a] : d->peers)
          if (p == peer) return true;
    return false;
  }
  bool expired(const PeerId& peer) const {
    for (const auto& e : events)
      if (auto* d = std::get_if<Expired>(&e))
        for (const auto& [p, a] : d->peers)
          if (p == peer) return true;
    return false;
  }
  std::unique_ptr<Swarm> swarm;
  std::shared_ptr<Mdns> mdns;
  std::vector<MdnsEvent> events;
};

// Sends one hand-made mDNS packet to the group on loopback.
void inject(asio::io_context& io, const dns::Message& m) {
  udp::socket s(io, udp::v4());
  s.set_option(asio::ip::multicast::outbound_interface(asio::ip::make_address_v4("127.0.0.1")));
  auto wire = m.encode();
  // A failed assertion returns from this helper only; the calling test goes on.
  ASSERT_TRUE(wire);
  s.send_to(asio::buffer(*wire), udp::endpoint(asio::ip::make_address_v4("224.0.0.251"), 5353));
}

TEST(Mdns, PeersOnLoopbackFindEachOtherAndOnlyLoopbackIsUsed) {
  // GTEST_SKIP returns from the function it stands in, so each test has to do this itself and not
  // through a helper.
  if (!loopback_multicast()) GTEST_SKIP() << "multicast runs only in its private network namespace";
  asio::io_context io;
  MdnsNode a(io), b(io);
  EXPECT_EQ(a.mdns->interfaces(), std::vector<std::string>{"127.0.0.1"});
  a.mdns->query_now();
  ASSERT_TRUE(run_until(io, [&] { return a.discovered(b.swarm->local_peer_id()) && b.discovered(a.swarm->local_peer_id()); }));
  // The address found is the one b listens on, without its /p2p/.
  const auto& d = std::get<Discovered>(a.events.front());
  EXPECT_EQ(d.peers.front().second, b.swarm->listen_addresses().front());
  // Asking again finds nothing new.
  auto before = a.events.size();
  a.mdns->query_now();
  // Leaves time for answers to arrive, since the check is that they cause no new event.
  testing::run_for(io, std::chrono::milliseconds(300));
  EXPECT_EQ(a.events.size(), before);
}

// Builds an answer as a responder sends it: a PTR record leads from the service name to the
// instance, and a TXT record of that instance carries the addresses as dnsaddr= strings. Both get
// the same TTL in seconds, and 0 means goodbye.
dns::Message answer(const std::string& instance, uint32_t ttl, std::vector<std::string> txt) {
  dns::Message m;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  m.answers.push_back(dns::Record::ptr(std::string(kServiceName), ttl, instance));
  m.additionals.push_back(dns::Record::txt(instance, ttl, std::move(txt)));
  return m;
}

TEST(Mdns, AnswersAreBoundedAndExpire) {
  if (!loopback_multicast()) GTEST_SKIP() << "multicast runs only in its private network namespace";
  asio::io_context io;
  MdnsConfig config;
  config.max_peers = 5;
  MdnsNode a(io, config);

  // Forty peers in one answer: five are kept.
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i)
    many.push_back("dnsaddr=/ip4/127.0.0.1/tcp/" + std::to_string(2000 + i) + "/p2p/" + PeerId::random().to_string());
  // Neither an unreadable address nor an unknown attribute may spoil the usable entries beside it.
  many.push_back("dnsaddr=not an address");
  many.push_back("other=thing");
  inject(io, answer("flood._p2p._udp.local", 120, many));
  ASSERT_TRUE(run_until(io, [&] { return a.mdns->num_known() > 0; }));
  // The wait above ends with the first peer known; running on gives any surplus peers the chance
  // to show up before the count is checked.
  testing::run_for(io, std::chrono::milliseconds(200));
  EXPECT_EQ(a.mdns->num_known(), 5u);

  // A peer with a short TTL expires; a goodbye (TTL 0) expires at once.
  auto shorty = PeerId::random();
  auto leaving = PeerId::random();
  MdnsConfig roomy;
  MdnsNode b(io, roomy);
  inject(io, answer("s._p2p._udp.local", 1, {"dnsaddr=/ip4/127.0.0.1/tcp/1/p2p/" + shorty.to_string()}));
  inject(io, answer("l._p2p._udp.local", 100, {"dnsaddr=/ip4/127.0.0.1/tcp/2/p2p/" + leaving.to_string()}));
  ASSERT_TRUE(run_until(io, [&] { return b.discovered(shorty) && b.discovered(leaving); }));
  inject(io, answer("l._p2p._udp.local", 0, {"dnsaddr=/ip4/127.0.0.1/tcp/2/p2p/" + leaving.to_string()}));
  // The entry had a TTL of 100 s, so an expiry this soon must come from the goodbye.
  ASSERT_TRUE(run_until(io, [&] { return b.expired(leaving); }));
  // The longer limit covers the one-second TTL. If shorty expired during the earlier waits, the
  // log still shows it.
  ASSERT_TRUE(run_until(io, [&] { return b.expired(shorty); }, std::chrono::seconds(5)));
}

TEST(Mdns, GarbageOnTheGroupChangesNothing) {
  if (!loopback_multicast()) GTEST_SKIP() << "multicast runs only in its private network namespace";
  asio::io_context io;
  MdnsNode a(io);
  udp::socket s(io, udp::v4());
  s.set_option(asio::ip::multicast::outbound_interface(asio::ip::make_address_v4("127.0.0.1")));
  // An empty datagram, one shorter than the 12-byte DNS header, and a response announcing one
  // answer whose name is a compression pointer to offset 12, its own position. A decoder that
  // followed it without a bound would not return.
  const base::Bytes junk[] = {{}, {1, 2, 3}, {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xc0, 12, 0, 12}};
  for (const auto& j : junk) s.send_to(asio::buffer(j), udp::endpoint(asio::ip::make_address_v4("224.0.0.251"), 5353));
  testing::run_for(io, std::chrono::milliseconds(300));
  EXPECT_EQ(a.mdns->num_known(), 0u);
  EXPECT_TRUE(a.events.empty());
}

}  // namespace
}  // namespace p2p::mdns
