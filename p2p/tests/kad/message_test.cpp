/*
 * Checks Message::encode and Message::decode against each other and against wire bytes built with
 * the generated pb::Message or by hand. Messages built in memory must survive a round trip, while
 * oversized or malformed input must fail with a given error kind. Between those two, decode is
 * lenient: it fills in an absent type, drops a peer it cannot read and cuts a long address list
 * short.
 */
#include "kad/message.hpp"

#include <gtest/gtest.h>

#include "p2p/error.hpp"
#include "src/kad/dht.pb.h"

namespace p2p::kad {
namespace {

base::Bytes bytes_of(const std::string& s) { return base::Bytes(s.begin(), s.end()); }
std::string string_of(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// Each text must be a valid multiaddr, because the parse result is dereferenced unchecked.
MessagePeer peer_with(std::vector<std::string> addrs) {
  MessagePeer p{PeerId::random(), {}, ConnectionType::Connected};
  for (const auto& a : addrs) p.addrs.push_back(*Multiaddr::parse(a));
  return p;
}

TEST(KadMessage, RoundTripsEveryType) {
  Message find;
  find.type = MessageType::FindNode;
  find.key = PeerId::random().to_bytes();
  find.closer_peers = {peer_with({"/ip4/127.0.0.1/tcp/4001"}), peer_with({"/ip6/::1/tcp/1", "/dns4/a.example/tcp/2"})};

  Message put;
  put.type = MessageType::PutValue;
  put.key = bytes_of("/pellum/key");
  put.record = Record{put.key, bytes_of("value")};

  Message providers;
  providers.type = MessageType::GetProviders;
  providers.key = bytes_of("cid");
  providers.provider_peers = {peer_with({"/ip4/10.0.0.1/tcp/5"})};
  // A peer without addresses must come back as a peer, not vanish.
  providers.closer_peers = {peer_with({})};

  Message ping;
  ping.type = MessageType::Ping;

  for (const auto& m : {find, put, providers, ping}) {
    auto back = Message::decode(m.encode());
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->type, m.type);
    EXPECT_EQ(back->key, m.key);
    EXPECT_EQ(back->record, m.record);
    // Fatal on a mismatch, since the loop below indexes both lists by the size of one.
    ASSERT_EQ(back->closer_peers.size(), m.closer_peers.size());
    for (size_t i = 0; i < m.closer_peers.size(); ++i) {
      EXPECT_EQ(back->closer_peers[i].id, m.closer_peers[i].id);
      EXPECT_EQ(back->closer_peers[i].addrs, m.closer_peers[i].addrs);
      EXPECT_EQ(back->closer_peers[i].connection, ConnectionType::Connected);
    }
    ASSERT_EQ(back->provider_peers.size(), m.provider_peers.size());
  }
}

TEST(KadMessage, RefusesWhatNoHonestPeerSends) {
  pb::Message too_many;
  too_many.set_type(4);
  // The <= makes one peer more than the limit, the smallest count that must be refused.
  for (size_t i = 0; i <= kMaxPeersPerMessage; ++i) too_many.add_closerpeers()->set_id(string_of(PeerId::random().to_bytes()));
  pb::Message too_many_providers;
  too_many_providers.set_type(3);
  for (size_t i = 0; i <= kMaxPeersPerMessage; ++i)
    too_many_providers.add_providerpeers()->set_id(string_of(PeerId::random().to_bytes()));
  pb::Message other;
  other.set_key("k");

  struct Case {
    const char* name;
    std::string wire;
    p2p::Errc kind;
  };
  // Protobuf lets fields be appended to a serialized message, so a type is added here by its raw
  // bytes: tag 0x08 is field 1 as a varint. The explicit length keeps std::string from relying on
  // a terminator.
  std::string unknown_type = other.SerializeAsString() + std::string("\x08\x2a", 2);  // type = 42
  // A varint of nine 0xff bytes and a final 0x01 has all 64 bits set, which is -1.
  std::string negative_type = std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11);
  // In the last two rows, 0x12 0x10 announces 16 bytes for field 2 but one follows, and 0x0f is
  // field 1 with wire type 7, which protobuf does not define.
  const Case cases[] = {
      {"too many closer peers", too_many.SerializeAsString(), p2p::Errc::too_many_peers},
      {"too many providers", too_many_providers.SerializeAsString(), p2p::Errc::too_many_peers},
      {"negative type", negative_type, p2p::Errc::malformed},
      {"unknown type", unknown_type, p2p::Errc::malformed},
      {"truncated length", std::string("\x12\x10\x61", 3), p2p::Errc::malformed},
      {"bad wire type", std::string("\x0f", 1), p2p::Errc::malformed},
  };
  for (const auto& c : cases) {
    auto r = Message::decode(bytes_of(c.wire));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
  }
}

TEST(KadMessage, AnAbsentTypeIsPutValue) {
  // proto3 writers leave the zero value out.
  pb::Message m;
  m.set_key("/pellum/k");
  m.mutable_record()->set_key("/pellum/k");
  auto r = Message::decode(bytes_of(m.SerializeAsString()));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->type, MessageType::PutValue);
  ASSERT_TRUE(r->record);
}

TEST(KadMessage, LeavesOutBrokenPeersAndExtraAddresses) {
  pb::Message m;
  m.set_type(4);
  // An id that cannot be parsed costs that one peer; the message still decodes.
  m.add_closerpeers()->set_id("not a multihash");
  auto* good = m.add_closerpeers();
  auto id = PeerId::random();
  good->set_id(string_of(id.to_bytes()));
  good->add_addrs("\xff\xff garbage");
  for (int i = 0; i < 40; ++i)
    good->add_addrs(string_of(Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(1000 + i))->to_bytes()));

  auto r = Message::decode(bytes_of(m.SerializeAsString()));
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->closer_peers.size(), 1u);
  EXPECT_EQ(r->closer_peers[0].id, id);
  ASSERT_EQ(r->closer_peers[0].addrs.size(), kMaxAddressesPerPeer);
  // Port 1000 in front shows that the unreadable address was skipped and that the cut falls on the
  // end of the list, keeping the earliest addresses.
  EXPECT_EQ(r->closer_peers[0].addrs[0].to_string(), "/ip4/127.0.0.1/tcp/1000");
}

}  // namespace
}  // namespace p2p::kad
