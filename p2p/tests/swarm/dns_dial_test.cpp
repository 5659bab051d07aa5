// Dials by name through our resolver, against a fake name server: /dns4
// names and /dnsaddr records, nested, filtered by peer, and hostile.
#include <gtest/gtest.h>

#include "dns/fake_dns_server.hpp"
#include "swarm/swarm_fixture.hpp"

namespace p2p::testing {
namespace {

using namespace std::chrono_literals;
using dns::Record;
using dns::testing::FakeDnsServer;

// Runs each case as a small zone plus one dial and checks how the dial ends. A listening node is
// started first because its port and peer id go into the records and the dialled address; a second
// node, given the fake server as its resolver, then dials and its events tell the outcome. A
// further test starts from a peer id and an address book entry instead of an address.
struct Case {
  const char* name;
  // TXT and A records of the zone; "{port}", "{peer}" and "{other}" are filled in.
  std::vector<std::pair<std::string, std::string>> txt;
  std::vector<std::string> a_names;
  std::string dial;
  bool connects;
  // Part of the expected error text, read only when connects is false, so it may be null in cases
  // that connect but must be set in the others.
  const char* error_mentions;
};

// Replaced text is searched again from the start, so a value must never contain its own key, or
// the loop would not end.
std::string fill(std::string s, uint16_t port, const PeerId& peer, const PeerId& other) {
  auto put = [&s](std::string_view key, const std::string& value) {
    for (auto at = s.find(key); at != std::string::npos; at = s.find(key)) s.replace(at, key.size(), value);
  };
  put("{port}", std::to_string(port));
  put("{peer}", peer.to_string());
  put("{other}", other.to_string());
  return s;
}

// Node, server and io_context are new for each case, so neither connections nor the query count
// carry over.
TEST(SwarmDnsaddr, DialsWhatTheRecordsName) {
  SKIP_OUTSIDE_NETNS();
  // Where only another peer's entry exists, it carries the real listening port, so the dial can
  // fail only on the peer id and not for want of a listener.
  const Case cases[] = {
      {"a /dns4 name",
       {},
       {"node.test"},
       "/dns4/node.test/tcp/{port}/p2p/{peer}",
       true,
       nullptr},
      {"the entry of the dialled peer among others'",
       {{"_dnsaddr.boot.test", "dnsaddr=/ip4/127.0.0.1/tcp/1/p2p/{other}"},
        {"_dnsaddr.boot.test", "dnsaddr=/ip4/127.0.0.1/tcp/{port}/p2p/{peer}"},
        {"_dnsaddr.boot.test", "not an entry"}},
       {},
       "/dnsaddr/boot.test/p2p/{peer}",
       true,
       nullptr},
      {"nested names down to a /dns4 name",
       {{"_dnsaddr.fleet.test", "dnsaddr=/dnsaddr/eu.fleet.test/p2p/{peer}"},
        {"_dnsaddr.eu.fleet.test", "dnsaddr=/dns4/node.test/tcp/{port}/p2p/{peer}"}},
       {"node.test"},
       "/dnsaddr/fleet.test/p2p/{peer}",
       true,
       nullptr},
      {"only other peers' entries",
       {{"_dnsaddr.boot.test", "dnsaddr=/ip4/127.0.0.1/tcp/{port}/p2p/{other}"}},
       {},
       "/dnsaddr/boot.test/p2p/{peer}",
       false,
       "holds no address ending in /p2p/"},
      {"a name that names itself",
       {{"_dnsaddr.loop.test", "dnsaddr=/dnsaddr/loop.test/p2p/{peer}"}},
       {},
       "/dnsaddr/loop.test/p2p/{peer}",
       false,
       "/dnsaddr/loop.test"},
      {"no such name", {}, {}, "/dnsaddr/missing.test/p2p/{peer}", false, "no such name: _dnsaddr.missing.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    FakeDnsServer server(io);
    TestNode a(io);
    auto port = a.listen(io).components()[1].port().value();
    auto other = PeerId::random();
    for (const auto& [name, text] : c.txt) server.add(Record::txt(name, 60, {fill(text, port, a.peer(), other)}));
    // An A record gives only the address; the port comes from the /dns4 address that holds the
    // name.
    for (const auto& name : c.a_names) server.add(Record::a(name, 60, {127, 0, 0, 1}));
    NodeOptions opts;
    // Must be set before the dialling node is built from these options.
    opts.swarm.resolver = server.config();
    TestNode b(io, opts);
    auto addr = Multiaddr::parse(fill(c.dial, port, a.peer(), other));
    ASSERT_TRUE(addr) << addr.error().to_string();
    // Success here means only that the dial began: cases that fail pass this line too and report
    // their error later as an event.
    ASSERT_TRUE(b.swarm->dial(DialOpts::address(*addr)));
    if (c.connects) {
      auto up = wait_for<ConnectionEstablished>(io, b, {}, 5s);
      ASSERT_TRUE(up);
      EXPECT_EQ(up->peer_id, a.peer());
      // The endpoint is the address the name came to.
      EXPECT_TRUE(up->endpoint.remote_address().has(Protocol::ip4)) << up->endpoint.remote_address().to_string();
    } else {
      auto err = wait_for<OutgoingConnectionError>(io, b, {}, 5s);
      ASSERT_TRUE(err);
      EXPECT_NE(err->error.message.find(c.error_mentions), std::string::npos) << err->error.message;
      EXPECT_EQ(b.swarm->num_connected_peers(), 0u);
    }
    // A self-naming record is asked for a bounded number of times.
    EXPECT_LE(server.udp_queries(), 16u);
  }
}

// A dial by peer id whose known address is a /dnsaddr name reaches the peer.
TEST(SwarmDnsaddr, DialByPeerIdResolvesKnownNames) {
  SKIP_OUTSIDE_NETNS();
  asio::io_context io;
  FakeDnsServer server(io);
  TestNode a(io);
  auto port = a.listen(io).components()[1].port().value();
  server.add(Record::txt("_dnsaddr.boot.test", 60, {fmt::format("dnsaddr=/ip4/127.0.0.1/tcp/{}/p2p/{}", port, a.peer())}));
  NodeOptions opts;
  opts.swarm.resolver = server.config();
  TestNode b(io, opts);
  // The dial below names only the peer, so this entry is its one source of an address and has to
  // be added first.
  b.swarm->address_book().add(a.peer(), *Multiaddr::parse(fmt::format("/dnsaddr/boot.test/p2p/{}", a.peer())));
  ASSERT_TRUE(b.swarm->dial(DialOpts::peer(a.peer())));
  auto up = wait_for<ConnectionEstablished>(io, b, {}, 5s);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->peer_id, a.peer());
}

}  // namespace
}  // namespace p2p::testing
