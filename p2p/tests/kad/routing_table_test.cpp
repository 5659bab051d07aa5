/*
 * Tests the routing table, which files peers into buckets by the highest bit in which their key
 * differs from the local key. Random peer ids are hashed with key_of and, where a test needs one
 * bucket, drawn until enough of them land in it. The tests then check which entry gives way in a
 * full bucket, which addresses a peer keeps, and that closest returns peers in order of XOR
 * distance.
 */
#include "kad/routing_table.hpp"

#include <gtest/gtest.h>

#include <map>

namespace p2p::kad {
namespace {

using Clock = RoutingTable::Clock;

TEST(KadKey, BucketIndexIsTheHighestDifferingBit) {
  Key a{};
  struct Case {
    size_t byte;
    uint8_t bits;
    int bucket;
  };
  // The bucket is (31 - byte) * 8 plus the highest set bit: byte 1 with 0x40 gives 30 * 8 + 6 =
  // 246. Lower bits do not matter, so 0x03 in the last byte gives 1.
  const Case cases[] = {{0, 0x80, 255}, {0, 0x01, 248}, {1, 0x40, 246}, {31, 0x01, 0}, {31, 0x03, 1}};
  for (const auto& c : cases) {
    Key b{};
    b[c.byte] = c.bits;
    EXPECT_EQ(bucket_index(a, b), c.bucket) << int(c.byte) << "/" << int(c.bits);
  }
  // Equal keys have no differing bit and so no bucket; callers must handle -1 before using it as
  // an index.
  EXPECT_EQ(bucket_index(a, a), -1);
}

// Peers whose keys fall into the local peer's farthest bucket (half of all ids do).
std::vector<PeerId> peers_in_bucket(const RoutingTable& t, int bucket, size_t n) {
  std::vector<PeerId> out;
  // Draws ids until enough match. Bucket 255 takes about two draws per peer, and each bucket below
  // it doubles that, so this is practical for the highest buckets only.
  while (out.size() < n) {
    auto p = PeerId::random();
    if (bucket_index(t.local_key(), key_of(p.to_bytes())) == bucket) out.push_back(p);
  }
  return out;
}

TEST(KadRoutingTable, FullBucketTakesOnlyConnectedNewcomersInPlaceOfUnconnectedEntries) {
  // Buckets of three entries, with up to four addresses per peer.
  RoutingTable t(PeerId::random(), 3, 4);
  auto peers = peers_in_bucket(t, 255, 7);
  std::optional<Multiaddr> addr = *Multiaddr::parse("/ip4/127.0.0.1/tcp/1");
  auto now = Clock::now();
  EXPECT_EQ(t.add(peers[0], addr, false, now), RoutingTable::Outcome::Added);
  EXPECT_EQ(t.add(peers[1], addr, true, now + std::chrono::seconds(1)), RoutingTable::Outcome::Added);
  EXPECT_EQ(t.add(peers[2], addr, false, now + std::chrono::seconds(2)), RoutingTable::Outcome::Added);

  // Heard of only: nobody makes room for it.
  EXPECT_EQ(t.add(peers[3], addr, false, now), RoutingTable::Outcome::Full);
  // Connected: it takes the unconnected entry seen least recently.
  EXPECT_EQ(t.add(peers[4], addr, true, now), RoutingTable::Outcome::Added);
  EXPECT_EQ(t.find(peers[0]), nullptr);
  EXPECT_NE(t.find(peers[2]), nullptr);
  // peers[4] was seen earlier than peers[2] but is connected, so peers[2] goes: age decides among
  // unconnected entries only.
  EXPECT_EQ(t.add(peers[5], addr, true, now), RoutingTable::Outcome::Added);
  EXPECT_EQ(t.find(peers[2]), nullptr);
  // Everyone connected now: the bucket stays as it is.
  EXPECT_EQ(t.add(peers[6], addr, true, now), RoutingTable::Outcome::Full);
  EXPECT_EQ(t.size(), 3u);
}

TEST(KadRoutingTable, KeepsABoundedSetOfAddressesPerPeer) {
  auto local = PeerId::random();
  RoutingTable t(local, 20, 4);
  auto p = PeerId::random();
  auto now = Clock::now();
  EXPECT_EQ(t.add(local, std::nullopt, true, now), RoutingTable::Outcome::Self);
  for (int i = 0; i < 10; ++i) {
    auto a = Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(100 + i));
    // The address is given with the peer's own /p2p/ suffix, which the table strips before storing
    // it.
    EXPECT_EQ(t.add(p, std::optional<Multiaddr>(a->with(Component::p2p(p))), false, now),
              i == 0 ? RoutingTable::Outcome::Added : RoutingTable::Outcome::Updated);
  }
  // Port 109 is already held from the loop in its stripped form, so the bare address adds nothing.
  EXPECT_EQ(t.add(p, std::optional<Multiaddr>(*Multiaddr::parse("/ip4/127.0.0.1/tcp/109")), false, now), RoutingTable::Outcome::Unchanged);
  const auto* e = t.find(p);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->addrs.size(), 4u);
  // Of ports 100 to 109 the newest four remain, oldest first.
  EXPECT_EQ(e->addrs.front().to_string(), "/ip4/127.0.0.1/tcp/106");
  EXPECT_EQ(e->addrs.back().to_string(), "/ip4/127.0.0.1/tcp/109");
}

TEST(KadRoutingTable, ClosestAreOrderedByXorDistance) {
  RoutingTable t(PeerId::random(), 20, 4);
  std::vector<PeerId> peers;
  for (int i = 0; i < 200; ++i) {
    auto p = PeerId::random();
    // About half of the ids fall into one bucket of 20, so many adds are refused and must not be
    // expected later. Since the peers are added as connected, none that got in is displaced by a
    // later one.
    if (t.add(p, std::nullopt, true, Clock::now()) == RoutingTable::Outcome::Added) peers.push_back(p);
  }
  auto target = key_of(PeerId::random().to_bytes());
  // The map sorts by distance, which gives the expected order independently of the table's
  // buckets.
  std::map<Distance, PeerId> expected;
  for (const auto& p : peers) expected.emplace(distance(key_of(p.to_bytes()), target), p);
  auto got = t.closest(target, 20, expected.begin()->second);
  ASSERT_EQ(got.size(), 20u);
  auto it = std::next(expected.begin());  // the closest one was excluded
  for (const auto* e : got) EXPECT_EQ(e->peer, (it++)->second);
  EXPECT_GT(t.memory(), t.size() * sizeof(RoutingTable::Entry));
}

}  // namespace
}  // namespace p2p::kad
