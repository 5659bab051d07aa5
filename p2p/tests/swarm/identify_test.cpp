#include "p2p/identify.hpp"

#include <gtest/gtest.h>

namespace p2p {
namespace {

IdentifyMessage message_for(const Keypair& kp) {
  IdentifyMessage m;
  m.protocol_version = "/pellum/identify/1.0.0";
  m.agent_version = "test/1";
  m.public_key = kp.public_key().to_protobuf();
  m.listen_addrs.push_back(Multiaddr::parse("/ip4/127.0.0.1/tcp/4001")->to_bytes());
  m.listen_addrs.push_back(base::Bytes{0xff, 0xff});  // not an address: left out
  m.protocols = {"/ipfs/ping/1.0.0", "/pellum/bilateral/1.0.0"};
  m.observed_addr = Multiaddr::parse("/ip4/10.0.0.1/tcp/5555")->to_bytes();
  return m;
}

TEST(IdentifyMessage, RoundTripsAndSkipsUnknownFields) {
  auto kp = Keypair::generate();
  auto m = message_for(kp);
  auto wire = m.encode();
  // Fields from newer versions (a varint field 9, a bytes field 10) are skipped.
  for (uint8_t b : {0x48, 0x01, 0x52, 0x02, 0xaa, 0xbb}) wire.push_back(b);
  auto back = IdentifyMessage::decode(wire);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->protocol_version, m.protocol_version);
  EXPECT_EQ(back->agent_version, m.agent_version);
  EXPECT_EQ(back->public_key, m.public_key);
  EXPECT_EQ(back->listen_addrs, m.listen_addrs);
  EXPECT_EQ(back->protocols, m.protocols);
  EXPECT_EQ(back->observed_addr, m.observed_addr);
}

TEST(IdentifyMessage, MalformedInputIsAnError) {
  const std::vector<base::Bytes> cases = {
      {0x0a},                    // key, no length
      {0x0a, 0x05, 0x01},        // length past the end
      {0x0a, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},  // 11-byte varint
      {0x0b, 0x00},              // wire type 3 (groups)
      {0x02, 0x00},              // field 0
      {0x09, 0x01, 0x02},        // truncated fixed64
  };
  for (const auto& c : cases) EXPECT_FALSE(IdentifyMessage::decode(c)) << base::to_hex(c);
}

// Only info signed off by the key the connection authenticated counts.
TEST(Identify, RefusesInfoWhoseKeyIsNotTheConnectionsPeer) {
  auto kp = Keypair::generate();
  auto peer = PeerId::from_public_key(kp.public_key());
  auto good = Identify::check(message_for(kp), peer, nullptr);
  ASSERT_TRUE(good) << good.error().to_string();
  EXPECT_EQ(good->listen_addrs.size(), 1u);
  EXPECT_EQ(good->protocols.size(), 2u);
  ASSERT_TRUE(good->observed_addr);

  auto other = Identify::check(message_for(Keypair::generate()), peer, nullptr);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().root_kind(), "peer_mismatch");

  auto garbage = message_for(kp);
  garbage.public_key = base::Bytes{1, 2, 3};
  EXPECT_FALSE(Identify::check(garbage, peer, nullptr));
}

// A push carries only what changed; the rest stays as last received.
TEST(Identify, PushKeepsFieldsItLeavesOut) {
  auto kp = Keypair::generate();
  auto peer = PeerId::from_public_key(kp.public_key());
  auto first = Identify::check(message_for(kp), peer, nullptr);
  ASSERT_TRUE(first);
  IdentifyMessage push;
  push.listen_addrs.push_back(Multiaddr::parse("/ip4/127.0.0.1/tcp/4002")->to_bytes());
  auto merged = Identify::check(push, peer, &*first);
  ASSERT_TRUE(merged) << merged.error().to_string();
  EXPECT_EQ(merged->agent_version, "test/1");
  EXPECT_EQ(merged->protocols, first->protocols);
  ASSERT_EQ(merged->listen_addrs.size(), 1u);
  EXPECT_EQ(merged->listen_addrs[0].to_string(), "/ip4/127.0.0.1/tcp/4002");
}

}  // namespace
}  // namespace p2p
