/*
 * Checks Multiaddr as text, as bytes and as a list of components. Text goes through parse and
 * to_string, bytes through from_bytes and to_bytes, and both routes must give equal values, while
 * different spellings of one address print the same canonical text. The last test builds addresses
 * from Component values and takes them apart; its order matters, since later checks use what
 * earlier calls left in a, full and circuit.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "base/hex.hpp"
#include "p2p/multiaddr.hpp"

namespace {

constexpr const char* kPeer = "12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV";
// The multihash that kPeer spells: 00 for identity, 24 for 36 bytes, then the encoded Ed25519 key.
// These 38 bytes are why 26 stands before it in the /p2p rows.
constexpr const char* kPeerHex = "002408011220d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// A component is its code as a varint, then its value: 04 7f000001 is ip4, and 06 0fa1 is tcp port
// 4001. Codes above 127 take two bytes, so p2p, 421, is a5 03. Names and peer ids have a length
// first. In the last row the literals are split inside the port: 000 and 1 join to 0001.
TEST(Multiaddr, TextAndBinaryForms) {
  struct Case {
    std::string text;
    std::string hex;
  } cases[] = {
      {"/", ""},
      {"/ip4/127.0.0.1/tcp/4001", "047f000001060fa1"},
      {"/ip4/0.0.0.0/tcp/9000", "0400000000062328"},
      {"/ip6/::1/udp/1234/quic-v1", "2900000000000000000000000000000001910204d2cd03"},
      {"/ip6/2001:db8::8:800:200c:417a/tcp/0", "2920010db80000000000080800200c417a060000"},
      {"/dns4/boot.example.com/tcp/9000", "3610626f6f742e6578616d706c652e636f6d062328"},
      {"/dns/example.com/tcp/443/wss", "350b6578616d706c652e636f6d0601bbde03"},
      {"/dns6/h/tcp/80/ws", "370168060050dd03"},
      {"/dnsaddr/bootstrap.libp2p.io", "3813626f6f7473747261702e6c69627032702e696f"},
      {std::string("/p2p/") + kPeer, std::string("a503") + "26" + kPeerHex},
      {std::string("/ip4/1.2.3.4/tcp/1/p2p/") + kPeer + "/p2p-circuit",
       std::string("040102030406000") + "1a50326" + kPeerHex + "a202"},
  };
  for (const auto& c : cases) {
    auto a = p2p::Multiaddr::parse(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.error().to_string();
    EXPECT_EQ(base::to_hex(a->to_bytes()), c.hex) << c.text;
    EXPECT_EQ(a->to_string(), c.text);
    auto b = p2p::Multiaddr::from_bytes(*base::from_hex(c.hex));
    ASSERT_TRUE(b) << c.hex << ": " << b.error().to_string();
    EXPECT_EQ(*b, *a);
  }
}

// An /ipfs component is read as /p2p, a CID peer id becomes base58, IPv6 is shortened, and leading
// zeros in a port and a trailing slash are dropped.
TEST(Multiaddr, PrintsTheCanonicalText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/ipfs/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N", "/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"},
      {"/p2p/bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe",
       "/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"},
      {"/ip6/0:0:0:0:0:0:0:1/tcp/1", "/ip6/::1/tcp/1"},
      {"/ip4/1.2.3.4/tcp/080", "/ip4/1.2.3.4/tcp/80"},
      {"/ip4/1.2.3.4/tcp/80/", "/ip4/1.2.3.4/tcp/80"},
      {"/udp/1/quic/webtransport/tls/sni/x.y/noise/http/https/webrtc/webrtc-direct",
       "/udp/1/quic/webtransport/tls/sni/x.y/noise/http/https/webrtc/webrtc-direct"},
      {"/ip6/fe80::1/ip6zone/eth0/sctp/5/dccp/6/udt/utp/ipcidr/24", "/ip6/fe80::1/ip6zone/eth0/sctp/5/dccp/6/udt/utp/ipcidr/24"},
  };
  for (const auto& c : cases) {
    auto a = p2p::Multiaddr::parse(c.in);
    ASSERT_TRUE(a) << c.in << ": " << a.error().to_string();
    EXPECT_EQ(a->to_string(), c.out);
  }
}

TEST(Multiaddr, RefusesMalformedText) {
  // A single / is the empty address and a slash after a complete component is accepted, but an
  // empty name or value, as in // and /tcp/, is refused. A comma does not separate addresses; it
  // becomes part of the port text.
  const char* bad[] = {
      "",
      "ip4/1.2.3.4",
      "/ip4",
      "/ip4/",
      "/ip4/1.2.3",
      "/ip4/256.1.1.1",
      "/ip4/1.2.3.4 ",
      "/ip6/1:2:3",
      "/tcp/65536",
      "/tcp/-1",
      "/tcp/+1",
      "/tcp/1a",
      "/tcp/",
      "/foo/1",
      "//",
      "/ip4/1.2.3.4//tcp/1",
      "/dns4/",
      "/dns4//tcp/1",
      "/p2p/notapeer",
      "/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5",
      "/ipcidr/256",
      "/ip4/1.2.3.4/tcp/1,/ip4/1.2.3.4/tcp/2",
  };
  for (const char* t : bad) EXPECT_FALSE(p2p::Multiaddr::parse(t)) << t;
}

TEST(Multiaddr, RefusesMalformedBinary) {
  // A length must agree with what follows: 36 05 promises five name bytes where three remain, and
  // a503 02 1220 holds two bytes whose header promises a 32-byte digest. A slash inside a name is
  // refused because its text would read back as other components.
  const char* bad[] = {
      "04",                   // truncated ip4
      "047f0000",             // truncated ip4
      "06",                   // truncated port
      "0600",                 // truncated port
      "8004",                 // non-minimal protocol code
      "ff",                   // truncated code
      "07",                   // unknown code
      "3600",                 // empty dns4
      "36032f2f2f",           // dns4 containing '/'
      "3605616263",           // dns4 longer than its bytes
      "a50300",               // empty p2p
      "a503021220",           // p2p multihash too short
      "a50322122000000000000000000000000000000000000000000000000000000000000000",  // bad length
      "a503041101aabb",       // unknown multihash
      "047f000001ff",         // trailing garbage
  };
  for (const char* h : bad) EXPECT_FALSE(p2p::Multiaddr::from_bytes(*base::from_hex(h))) << h;
}

TEST(Multiaddr, BuildsAndTakesApart) {
  auto peer = p2p::PeerId::parse(kPeer);
  ASSERT_TRUE(peer);
  p2p::Multiaddr a;
  a.push(p2p::Component::ip4({10, 0, 0, 1})).push(p2p::Component::tcp(9000));
  EXPECT_EQ(a.to_string(), "/ip4/10.0.0.1/tcp/9000");
  EXPECT_FALSE(a.peer_id());
  // with returns a new address and leaves a unchanged, while push changes its object in place; the
  // later comparisons with a rely on this.
  auto full = a.with(p2p::Component::p2p(*peer));
  EXPECT_EQ(full.to_string(), std::string("/ip4/10.0.0.1/tcp/9000/p2p/") + kPeer);
  EXPECT_EQ(full.peer_id(), *peer);
  EXPECT_EQ(full.without_peer_id(), a);
  EXPECT_EQ(a.without_peer_id(), a);

  auto parts = full.components();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].protocol(), p2p::Protocol::ip4);
  EXPECT_EQ(parts[0].value_text(), "10.0.0.1");
  EXPECT_EQ(parts[1].port(), 9000);
  EXPECT_EQ(parts[1].name(), "tcp");
  EXPECT_EQ(parts[2].peer_id(), *peer);
  EXPECT_FALSE(parts[0].port());

  // A relayed address names the destination peer last.
  auto relay_peer = p2p::PeerId::random();
  auto circuit = *p2p::Multiaddr::parse("/ip4/1.2.3.4/tcp/1/p2p/" + relay_peer.to_string() + "/p2p-circuit");
  // peer_id takes the last p2p component even when p2p-circuit follows it: the relay here, the
  // destination once that is pushed.
  EXPECT_EQ(circuit.peer_id(), relay_peer);
  circuit.push(p2p::Component::p2p(*peer));
  EXPECT_EQ(circuit.peer_id(), *peer);
  EXPECT_TRUE(circuit.has(p2p::Protocol::p2p_circuit));
  EXPECT_FALSE(circuit.has(p2p::Protocol::udp));

  auto popped = circuit.pop();
  ASSERT_TRUE(popped);
  EXPECT_EQ(popped->protocol(), p2p::Protocol::p2p);
  EXPECT_EQ(circuit.to_string(), "/ip4/1.2.3.4/tcp/1/p2p/" + relay_peer.to_string() + "/p2p-circuit");

  auto quic = *p2p::Multiaddr::parse("/ip4/1.2.3.4");
  quic.encapsulate(*p2p::Multiaddr::parse("/udp/9000/quic-v1"));
  EXPECT_EQ(quic.to_string(), "/ip4/1.2.3.4/udp/9000/quic-v1");
  EXPECT_EQ(fmt::format("{}", quic), "/ip4/1.2.3.4/udp/9000/quic-v1");

  // Component::dns needs a DNS protocol and a name without a slash. Component::bare suits
  // protocols that carry no value, so tcp, which needs a port, is refused.
  EXPECT_TRUE(p2p::Component::dns(p2p::Protocol::dns4, "a.b"));
  EXPECT_FALSE(p2p::Component::dns(p2p::Protocol::dns4, "a/b"));
  EXPECT_FALSE(p2p::Component::dns(p2p::Protocol::tcp, "a"));
  EXPECT_TRUE(p2p::Component::bare(p2p::Protocol::quic_v1));
  EXPECT_FALSE(p2p::Component::bare(p2p::Protocol::tcp));

  std::unordered_set<p2p::Multiaddr> set{a, full, a};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
