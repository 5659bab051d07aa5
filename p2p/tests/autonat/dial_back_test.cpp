/*
 * Checks which addresses dial_back_addresses yields for a list a peer asks about, without opening
 * connections. Each test passes the observed address, the peer's id, the asked addresses and a
 * limit of 16, then looks at the resulting list. A table covers rewriting and filtering, and a
 * separate long list covers the limit.
 */
#include "autonat/dial_back.hpp"

#include <gtest/gtest.h>

namespace p2p::autonat {
namespace {

TEST(DialBackAddresses, OnlyTheObservedIpIsDialled) {
  auto peer = PeerId::random();
  auto other = PeerId::random();
  struct Case {
    const char* name;
    const char* observed;
    std::vector<std::string> asked;
    std::vector<std::string> dialled;
  };
  // The ids are random, so the suffixes are built at run time: p names the asker itself, q a
  // different peer.
  const std::string p = "/p2p/" + peer.to_string();
  const std::string q = "/p2p/" + other.to_string();
  const Case cases[] = {
      {"ip replaced, port kept", "/ip4/1.2.3.4/tcp/50123", {"/ip4/10.0.0.5/tcp/4001"}, {"/ip4/1.2.3.4/tcp/4001"}},
      {"a third party's address becomes the asker's",
       "/ip4/1.2.3.4/tcp/50123",
       {"/ip4/8.8.8.8/tcp/53"},
       {"/ip4/1.2.3.4/tcp/53"}},
      {"quic kept", "/ip4/1.2.3.4/udp/9/quic-v1", {"/ip4/5.6.7.8/udp/4001/quic-v1"}, {"/ip4/1.2.3.4/udp/4001/quic-v1"}},
      {"own peer id accepted, another's skipped",
       "/ip4/1.2.3.4/tcp/1",
       {"/ip4/5.6.7.8/tcp/4001" + p, "/ip4/5.6.7.8/tcp/4002" + q},
       {"/ip4/1.2.3.4/tcp/4001"}},
      {"other family, names, relays, ws, port 0 and bare udp skipped",
       "/ip4/1.2.3.4/tcp/1",
       {"/ip6/2606:4700::1/tcp/4001", "/dns4/example.com/tcp/4001", "/ip4/5.6.7.8/tcp/4001" + q + "/p2p-circuit" + p,
        "/ip4/5.6.7.8/tcp/4001/ws", "/ip4/5.6.7.8/tcp/0", "/ip4/5.6.7.8/udp/4001"},
       {}},
      {"repeats once", "/ip6/2606:4700::9/tcp/1", {"/ip6/::1/tcp/7", "/ip6/fe80::1/tcp/7"}, {"/ip6/2606:4700::9/tcp/7"}},
      {"observed not an ip", "/dns4/example.com/tcp/1", {"/ip4/5.6.7.8/tcp/4001"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Multiaddr> asked;
    for (const auto& a : c.asked) asked.push_back(*Multiaddr::parse(a));
    std::vector<std::string> got;
    for (const auto& a : dial_back_addresses(*Multiaddr::parse(c.observed), peer, asked, 16)) got.push_back(a.to_string());
    // Comparing whole vectors also checks order and count. In the repeats case ::1 and fe80::1
    // both turn into /ip6/2606:4700::9/tcp/7, which must appear once.
    EXPECT_EQ(got, c.dialled);
  }
}

TEST(DialBackAddresses, AtMostTheLimit) {
  auto peer = PeerId::random();
  std::vector<Multiaddr> asked;
  // Distinct ports keep the 40 addresses different after their IP is replaced, so only the limit
  // can shorten the list.
  for (int i = 1; i <= 40; ++i) asked.push_back(*Multiaddr::parse("/ip4/5.6.7.8/tcp/" + std::to_string(i)));
  auto got = dial_back_addresses(*Multiaddr::parse("/ip4/1.2.3.4/tcp/1"), peer, asked, 16);
  ASSERT_EQ(got.size(), 16u);
  // Port 16 in last place shows that the earliest asked addresses are the ones kept.
  EXPECT_EQ(got.back().to_string(), "/ip4/1.2.3.4/tcp/16");
}

}  // namespace
}  // namespace p2p::autonat
