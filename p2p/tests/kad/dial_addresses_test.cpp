/*
 * Checks two decisions made before any dial: whether an address named for a peer is worth
 * dialling, and whether the peer that named it may name local ones. The tests call the rules
 * directly with parsed text, so no socket is opened. Tables pair an address with the expected
 * verdict, and a failing row prints its address. A separate test feeds a list in order into one
 * growing vector, because what was chosen earlier decides what is still taken.
 */
#include "kad/dial_addresses.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace p2p::kad {
namespace {

// Throws when the text does not parse, so a typo in a table stops the test instead of passing as
// an address that was rightly refused.
Multiaddr ma(const std::string& s) {
  auto a = Multiaddr::parse(s);
  if (!a) throw std::runtime_error("bad test address " + s);
  return *a;
}

TEST(KadDialAddresses, OnlySaneAddressesAreDialled) {
  // The ids are random and distinct in practice: addresses are judged as belonging to peer, relay
  // stands in the middle of a circuit, and stranger is an id that must not match.
  const PeerId peer = PeerId::random(), relay = PeerId::random(), stranger = PeerId::random();
  const std::string p = "/p2p/" + peer.to_string();
  struct Case {
    std::string addr;
    bool from_public;  // kept when named by a peer on a public address
    bool from_local;   // kept when named by a peer on loopback / a private network
  };
  const Case cases[] = {
      {"/ip4/8.8.4.4/tcp/4001", true, true},
      {"/ip4/8.8.4.4/tcp/4001" + p, true, true},
      {"/ip6/2606:4700::1/udp/4001/quic-v1", true, true},
      {"/ip4/8.8.4.4/tcp/443/wss", true, true},
      {"/dns4/example.org/tcp/4001", true, true},
      {"/dnsaddr/example.org" + p, true, true},
      {"/ip4/8.8.4.4/tcp/4001/p2p/" + relay.to_string() + "/p2p-circuit" + p, true, true},
      {"/ip4/127.0.0.1/tcp/4001", false, true},
      {"/ip6/::1/tcp/4001", false, true},
      {"/ip4/10.1.2.3/tcp/4001", false, true},
      {"/ip4/192.168.1.5/udp/4001/quic-v1", false, true},
      {"/ip4/169.254.1.1/tcp/4001", false, true},
      {"/ip4/100.64.0.1/tcp/4001", false, true},
      {"/ip6/fd00::1/tcp/4001", false, true},
      {"/ip6/::ffff:127.0.0.1/tcp/4001", false, true},
      {"/ip4/127.0.0.1/tcp/4001/p2p/" + relay.to_string() + "/p2p-circuit" + p, false, true},
      {"/dns4/localhost/tcp/4001", false, true},
      {"/dns/Api.LOCALHOST./tcp/4001", false, true},
      {"/dns4/127.0.0.1/tcp/4001", false, true},
      // Never, whoever names them.
      {"/ip4/0.0.0.0/tcp/4001", false, false},
      {"/ip6/::/tcp/4001", false, false},
      {"/ip6/::ffff:0.0.0.0/tcp/4001", false, false},
      {"/ip4/224.0.0.251/udp/5353/quic-v1", false, false},
      {"/ip4/255.255.255.255/tcp/4001", false, false},
      {"/ip6/ff02::1/tcp/4001", false, false},
      {"/ip4/8.8.4.4/tcp/0", false, false},
      {"/ip4/8.8.4.4/udp/4001", false, false},
      {"/ip4/8.8.4.4/udp/4001/quic", false, false},
      {"/ip4/8.8.4.4", false, false},
      {"/ip4/8.8.4.4/tcp/4001/p2p/" + stranger.to_string(), false, false},
      {"/ip4/8.8.4.4/tcp/4001" + p + "/p2p-circuit", false, false},
      {"/ip4/8.8.4.4/tcp/4001/p2p/" + relay.to_string() + "/p2p-circuit/p2p/" + stranger.to_string(), false, false},
      {"/ip4/8.8.4.4/tcp/4001/p2p/" + relay.to_string() + "/p2p-circuit/ip4/8.8.8.8/tcp/1", false, false},
  };
  for (const auto& c : cases) {
    for (bool local_allowed : {false, true}) {
      // A fresh vector for each call keeps the limits on count out of this test, so a refusal can
      // come from the address alone.
      std::vector<Multiaddr> chosen;
      bool kept = choose_dial_address(chosen, ma(c.addr), peer, local_allowed, {});
      EXPECT_EQ(kept, local_allowed ? c.from_local : c.from_public)
          << c.addr << (local_allowed ? " from a local peer" : " from a public peer");
      // The return value and the vector must agree: a refused address leaves nothing behind.
      EXPECT_EQ(chosen.size(), kept ? 1u : 0u) << c.addr;
      // The peer's own trailing id is dropped but for a relayed address,
      // whose last id says whom the relay connects us to.
      if (kept && !c.addr.ends_with("/p2p-circuit" + p)) {
        EXPECT_FALSE(chosen.front().peer_id()) << c.addr;
      }
    }
  }
}

TEST(KadDialAddresses, AFewOfEachTransportThenNoMore) {
  const PeerId peer = PeerId::random();
  std::vector<Multiaddr> named;
  // The order of this list matters, since earlier addresses use up the room of later ones.
  for (int i = 1; i <= 5; ++i) named.push_back(ma("/ip4/8.8.4." + std::to_string(i) + "/tcp/4001"));
  named.push_back(ma("/ip4/8.8.4.1/tcp/4001"));  // a repeat
  for (int i = 1; i <= 5; ++i) named.push_back(ma("/ip4/8.8.4." + std::to_string(i) + "/udp/4001/quic-v1"));
  named.push_back(ma("/ip4/8.8.4.9/tcp/443/wss"));
  std::vector<Multiaddr> chosen;
  // The limits are two for a transport and four in all. TCP .1 and .2 are taken, .3 to .5 and the
  // repeat are not, QUIC .1 and .2 bring the total to four, and the wss address then finds no
  // room.
  for (const auto& a : named) choose_dial_address(chosen, a, peer, false, {2, 4});
  const std::vector<Multiaddr> expected = {ma("/ip4/8.8.4.1/tcp/4001"), ma("/ip4/8.8.4.2/tcp/4001"),
                                           ma("/ip4/8.8.4.1/udp/4001/quic-v1"),
                                           ma("/ip4/8.8.4.2/udp/4001/quic-v1")};
  // Vectors compare element by element, so this also checks that the chosen addresses keep the
  // order in which they were named.
  EXPECT_EQ(chosen, expected);
}

TEST(KadDialAddresses, OnlyAPeerOnAPrivateAddressMayNameLocalOnes) {
  const PeerId relay = PeerId::random();
  struct Case {
    std::string remote;
    // Whether a peer we see at this remote address may name loopback and private addresses.
    bool local;
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", true},
      {"/ip4/10.0.0.7/udp/4001/quic-v1", true},
      {"/ip6/fe80::1/tcp/4001", true},
      {"/ip4/8.8.4.4/tcp/4001", false},
      {"/ip6/2606:4700::1/tcp/4001", false},
      // Through a relay we do not know where the peer is.
      {"/ip4/127.0.0.1/tcp/4001/p2p/" + relay.to_string() + "/p2p-circuit", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // A row without text tests a default-constructed address, which does not go through ma and its
    // throw.
    Multiaddr remote = c.remote.empty() ? Multiaddr{} : ma(c.remote);
    EXPECT_EQ(may_name_local_addresses(remote), c.local) << c.remote;
  }
}

}  // namespace
}  // namespace p2p::kad
