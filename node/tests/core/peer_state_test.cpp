#include "core/peer_state.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace node {
namespace {

AgentId agent(uint32_t n) {
  AgentId a{};
  for (int i = 0; i < 4; ++i) a[i] = static_cast<uint8_t>(n >> (8 * i));
  a[31] = 0xaa;
  return a;
}

TEST(NonceWindow, AcceptsReorderedAndRefusesReplays) {
  struct Step {
    uint64_t nonce;
    bool fresh;
  };
  // Each step is checked, then marked when fresh.
  const std::vector<Step> steps = {
      {0, false},     // nothing is below the first nonce
      {5, true},      {5, false},  // duplicate
      {3, true},      // overtaken earlier envelope
      {3, false},     {4, true},  {1, true},  {2, true},
      {2000, true},   // a jump far ahead
      {976, true},    // exactly the window's lowest nonce (2000 - 1024)
      {975, false},   // below the window
      {1999, true},   {1999, false},
      {2001, true},   // slides by one: 976 still seen, 977 now the lowest
      {977, true},    {976, false},
      {5000, true},   {2001, false},  // the whole old window fell out
  };
  NonceWindow w;
  for (const Step& s : steps) {
    EXPECT_EQ(w.fresh(s.nonce), s.fresh) << "nonce " << s.nonce;
    if (s.fresh) w.mark(s.nonce);
  }
  EXPECT_EQ(w.highest(), 5000u);
}

TEST(PeerStateMap, ClassesAreSeparate) {
  PeerStateMap m;
  AgentId a = agent(1);
  m.update_nonce(a, 9);
  EXPECT_TRUE(m.nonce_fresh(a, NonceClass::beacon, 5));
  m.update_beacon_nonce(a, 5);
  EXPECT_FALSE(m.nonce_fresh(a, NonceClass::beacon, 5));
  EXPECT_EQ(m.last_nonce(a), 9u);
  EXPECT_EQ(m.last_beacon_nonce(a), 5u);
  EXPECT_TRUE(m.nonce_fresh(a, NonceClass::other, 8));
}

TEST(PeerStateMap, UnknownAgentsInsertNothing) {
  PeerStateMap m;
  AgentId a = agent(7);
  EXPECT_EQ(m.last_nonce(a), 0u);
  EXPECT_FALSE(m.verifying_key(a));
  EXPECT_FALSE(m.peer_id_for_agent(a));
  EXPECT_TRUE(m.nonce_fresh(a, NonceClass::other, 1));
  EXPECT_FALSE(m.nonce_fresh(a, NonceClass::other, 0));
  EXPECT_EQ(m.size(), 0u);
}

TEST(PeerStateMap, EvictionKeepsNonceMarksAndDropsBinding) {
  PeerStateMap m;
  std::vector<p2p::PeerId> peers;
  for (uint32_t i = 0; i < PeerStateMap::kMaxPeers; ++i) {
    peers.push_back(p2p::PeerId::random());
    m.register_peer(agent(i), peers.back());
    m.update_nonce(agent(i), 100);
  }
  ASSERT_EQ(m.size(), PeerStateMap::kMaxPeers);
  ASSERT_EQ(m.reverse_size(), PeerStateMap::kMaxPeers);
  m.entry(agent(999999));
  EXPECT_EQ(m.size(), PeerStateMap::kMaxPeers);
  EXPECT_EQ(m.reverse_size(), PeerStateMap::kMaxPeers - 1);

  // Find the evicted one: it has no state, but its marks survive.
  size_t evicted = 0;
  for (uint32_t i = 0; i < PeerStateMap::kMaxPeers; ++i) {
    if (m.find(agent(i)) == nullptr) {
      ++evicted;
      EXPECT_EQ(m.last_nonce(agent(i)), 100u);
      EXPECT_FALSE(m.nonce_fresh(agent(i), NonceClass::other, 100));
      EXPECT_FALSE(m.nonce_fresh(agent(i), NonceClass::other, 99)) << "window is gone after eviction";
      EXPECT_TRUE(m.nonce_fresh(agent(i), NonceClass::other, 101));
      EXPECT_FALSE(m.agent_id_for_peer(peers[i]));
      // Re-created later, the empty window must not reopen old nonces.
      m.entry(agent(i));
      EXPECT_FALSE(m.nonce_fresh(agent(i), NonceClass::other, 99));
    }
  }
  EXPECT_EQ(evicted, 1u);
}

TEST(PeerStateMap, RebindingKeepsOldReverseEntry) {
  PeerStateMap m;
  AgentId a = agent(3);
  auto p1 = p2p::PeerId::random();
  auto p2 = p2p::PeerId::random();
  m.register_peer(a, p1);
  m.register_peer(a, p2);
  EXPECT_EQ(m.peer_id_for_agent(a), p2);
  EXPECT_EQ(m.agent_id_for_peer(p1), a);
  EXPECT_EQ(m.agent_id_for_peer(p2), a);
}

TEST(PeerStateMap, TouchEpochOnlyRises) {
  PeerStateMap m;
  AgentId a = agent(4);
  m.touch_epoch(a, 20);
  m.touch_epoch(a, 10);
  EXPECT_EQ(m.find(a)->last_active_epoch, 20u);
}

}  // namespace
}  // namespace node
