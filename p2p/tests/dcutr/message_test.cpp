/*
 * Checks that hole punch messages survive encoding and decoding, that each kind of malformed input
 * is refused with a message naming its fault, and that size and address count stay bounded.
 */
#include "dcutr/message.hpp"
#include "p2p/error.hpp"

#include <gtest/gtest.h>

namespace p2p::dcutr {
namespace {

TEST(HolePunchMessage, RoundTripsAndNamesEachFault) {
  HolePunch connect{HolePunch::Type::Connect,
                    {*Multiaddr::parse("/ip4/1.2.3.4/tcp/4001"), *Multiaddr::parse("/ip4/1.2.3.4/udp/4001/quic-v1")}};
  auto back = HolePunch::decode(connect.encode());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->type, HolePunch::Type::Connect);
  EXPECT_EQ(back->addrs, connect.addrs);
  auto sync = HolePunch::decode(HolePunch{HolePunch::Type::Sync, {}}.encode());
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->type, HolePunch::Type::Sync);

  struct Case {
    const char* name;
    base::Bytes bytes;
    const char* says;
  };
  // Key 08 is the type and 12 an address. The last row starts with a valid type, 0x64, so that
  // decoding gets as far as the address bytes and fails there.
  const Case cases[] = {
      {"not protobuf", {0x08}, "not a valid protobuf"},
      {"no type", {0x12, 0x00}, "without a type"},
      {"unknown type", {0x08, 0x01}, "unknown type 1"},
      {"connect with garbage addresses", {0x08, 0x64, 0x12, 0x02, 0xff, 0xff}, "do not parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = HolePunch::decode(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), p2p::Errc::bad_message);
    EXPECT_NE(r.error().message().find(c.says), std::string::npos) << r.error().message();
  }
  EXPECT_FALSE(HolePunch::decode(base::Bytes(kMaxMessageSize + 1, 0)));
}

TEST(HolePunchMessage, KeepsABoundedNumberOfAddresses) {
  HolePunch m{HolePunch::Type::Connect, {}};
  // Forty tests the bound only while it exceeds kMaxAddresses. Surplus addresses are dropped and
  // the message still decodes; the check does not tell which side drops them.
  for (int i = 1; i <= 40; ++i) m.addrs.push_back(*Multiaddr::parse("/ip4/1.2.3.4/tcp/" + std::to_string(i)));
  auto back = HolePunch::decode(m.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->addrs.size(), kMaxAddresses);
}

}  // namespace
}  // namespace p2p::dcutr
