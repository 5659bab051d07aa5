/*
 * Checks two address rules against tables: is_global, which tells whether a multiaddr directly
 * names a host in public address space, and host_prefix, which reduces an IP address to a value
 * shared by addresses of one host. Both look through IPv4-mapped IPv6 addresses to the IPv4
 * address inside.
 */
#include "p2p/address_scope.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace p2p {
namespace {

TEST(AddressScope, Table) {
  struct Case {
    const char* addr;
    bool global;
  };
  const Case cases[] = {
      {"/ip4/1.1.1.1/tcp/4001", true},
      {"/ip4/8.8.8.8/udp/4001/quic-v1", true},
      {"/ip4/100.63.255.255/tcp/1", true},
      {"/ip4/100.64.0.1/tcp/1", false},
      {"/ip4/100.127.255.255/tcp/1", false},
      {"/ip4/100.128.0.0/tcp/1", true},
      {"/ip4/10.1.2.3/tcp/1", false},
      {"/ip4/127.0.0.1/tcp/1", false},
      {"/ip4/0.0.0.0/tcp/1", false},
      {"/ip4/169.254.1.1/tcp/1", false},
      {"/ip4/172.15.255.255/tcp/1", true},
      {"/ip4/172.16.0.1/tcp/1", false},
      {"/ip4/172.31.255.255/tcp/1", false},
      {"/ip4/172.32.0.0/tcp/1", true},
      {"/ip4/192.168.1.1/tcp/1", false},
      {"/ip4/192.0.2.7/tcp/1", false},
      {"/ip4/198.18.0.1/tcp/1", false},
      {"/ip4/198.19.255.255/tcp/1", false},
      {"/ip4/198.20.0.0/tcp/1", true},
      {"/ip4/198.51.100.1/tcp/1", false},
      {"/ip4/203.0.113.1/tcp/1", false},
      {"/ip4/224.0.0.251/udp/5353", false},
      {"/ip4/255.255.255.255/udp/1", false},
      {"/ip6/2606:4700::1111/tcp/1", true},
      {"/ip6/::1/tcp/1", false},
      {"/ip6/::/tcp/1", false},
      {"/ip6/fe80::1/tcp/1", false},
      {"/ip6/fd00::1/tcp/1", false},
      {"/ip6/ff02::fb/udp/5353", false},
      {"/ip6/2001:db8::1/tcp/1", false},
      {"/ip6/2002:101:101::1/tcp/1", false},
      {"/ip6/::ffff:1.1.1.1/tcp/1", true},
      {"/ip6/::ffff:10.0.0.1/tcp/1", false},
      // NAT64 forms name the translator's view of an IPv4 host, never a
      // peer reachable as itself.
      {"/ip6/64:ff9b::7f00:1/tcp/1", false},
      {"/ip6/64:ff9b::101:101/tcp/1", false},
      {"/ip6/64:ff9b:1::a00:1/tcp/1", false},
      {"/dns4/example.com/tcp/1", false},
      {"/ip4/1.1.1.1/tcp/1/p2p/12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv/p2p-circuit", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto a = Multiaddr::parse(c.addr);
    ASSERT_TRUE(a) << a.error().to_string();
    EXPECT_EQ(is_global(*a), c.global);
  }
  // An empty multiaddr has no host to judge and must answer false.
  EXPECT_FALSE(is_global(Multiaddr{}));
}

// Shares per host count IPv4 hosts by address and IPv6 hosts by /64.
TEST(AddressScope, HostPrefixesAreAddressesOrSlash64s) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // 2001:db8::1 and 2001:db8::ffff:1 differ only in the low 64 bits and so match; 2001:db8:0:1::1
  // differs in the fourth group, inside the /64. The last row needs mapped addresses unwrapped
  // first, or both would fall in one /64.
  const std::vector<Case> cases = {
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"2001:db8::1", "2001:db8::ffff:1", true},
      {"2001:db8::1", "2001:db8:0:1::1", false},
      {"::ffff:192.0.2.1", "192.0.2.1", true},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.2", false},
  };
  for (const auto& c : cases) {
    auto a = host_prefix(boost::asio::ip::make_address(c.a));
    auto b = host_prefix(boost::asio::ip::make_address(c.b));
    EXPECT_EQ(a == b, c.same) << c.a << " and " << c.b;
  }
}

}  // namespace
}  // namespace p2p
