#include "core/peer_state.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace node {
namespace {

AgentId peer_agent(uint32_t n) {
  AgentId a{};
  for (int i = 0; i < 4; ++i) a[i] = static_cast<uint8_t>(n >> (8 * i));
  a[31] = 0xaa;
  return a;
}

constexpr uint64_t kT0 = 1'700'000'000'000'000;  // Unix microseconds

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
  AgentId a = peer_agent(1);
  m.update_nonce(a, 9, kT0);
  EXPECT_TRUE(m.nonce_fresh(a, NonceClass::beacon, 5));
  m.update_beacon_nonce(a, 5, kT0);
  EXPECT_FALSE(m.nonce_fresh(a, NonceClass::beacon, 5));
  EXPECT_EQ(m.last_nonce(a), 9u);
  EXPECT_EQ(m.last_beacon_nonce(a), 5u);
  EXPECT_TRUE(m.nonce_fresh(a, NonceClass::other, 8));
}

TEST(PeerStateMap, UnknownAgentsInsertNothing) {
  PeerStateMap m;
  AgentId a = peer_agent(7);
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
    m.register_peer(peer_agent(i), peers.back());
    m.update_nonce(peer_agent(i), 100, kT0);
  }
  ASSERT_EQ(m.size(), PeerStateMap::kMaxPeers);
  ASSERT_EQ(m.reverse_size(), PeerStateMap::kMaxPeers);
  m.entry(peer_agent(999999));
  EXPECT_EQ(m.size(), PeerStateMap::kMaxPeers);
  EXPECT_EQ(m.reverse_size(), PeerStateMap::kMaxPeers - 1);

  // Find the evicted one: it has no state, but its marks survive.
  size_t evicted = 0;
  for (uint32_t i = 0; i < PeerStateMap::kMaxPeers; ++i) {
    if (m.find(peer_agent(i)) == nullptr) {
      ++evicted;
      EXPECT_EQ(m.last_nonce(peer_agent(i)), 100u);
      EXPECT_FALSE(m.nonce_fresh(peer_agent(i), NonceClass::other, 100));
      EXPECT_FALSE(m.nonce_fresh(peer_agent(i), NonceClass::other, 99)) << "window is gone after eviction";
      EXPECT_TRUE(m.nonce_fresh(peer_agent(i), NonceClass::other, 101));
      EXPECT_FALSE(m.agent_id_for_peer(peers[i]));
      // Re-created later, the new window must not reopen old nonces, also
      // once the agent's next envelope has moved it past the old mark.
      m.entry(peer_agent(i));
      EXPECT_FALSE(m.nonce_fresh(peer_agent(i), NonceClass::other, 99));
      m.update_nonce(peer_agent(i), 200, kT0);
      EXPECT_FALSE(m.nonce_fresh(peer_agent(i), NonceClass::other, 99));
      EXPECT_FALSE(m.nonce_fresh(peer_agent(i), NonceClass::other, 100));
      EXPECT_TRUE(m.nonce_fresh(peer_agent(i), NonceClass::other, 101)) << "above the old mark the window still reorders";
      EXPECT_TRUE(m.nonce_fresh(peer_agent(i), NonceClass::other, 199));
      EXPECT_FALSE(m.nonce_fresh(peer_agent(i), NonceClass::other, 200));
    }
  }
  EXPECT_EQ(evicted, 1u);
}

TEST(NonceWindow, AboveAMarkRefusesEverythingUpToIt) {
  NonceWindow w = NonceWindow::above(5000);
  for (uint64_t n : {0, 1, 3975, 3976, 4999, 5000}) EXPECT_FALSE(w.fresh(n)) << n;
  EXPECT_TRUE(w.fresh(5001));
  w.mark(5003);
  for (uint64_t n : {4999, 5000, 5003}) EXPECT_FALSE(w.fresh(n)) << n;
  for (uint64_t n : {5001, 5002}) EXPECT_TRUE(w.fresh(n)) << n;
  w.mark(9000);  // the old marks slide out of the window
  EXPECT_FALSE(w.fresh(5001));
  EXPECT_TRUE(w.fresh(8000));
}

// High-water marks of agents nobody hears from any more are dropped once a
// replay of their envelopes would fail the clock check anyway; nothing else.
TEST(PeerStateMap, HighWaterSweepDropsOnlyMarksOlderThanTheKeepTime) {
  constexpr uint64_t kKeep = PeerStateMap::kHighWaterKeepMicros;
  static_assert(kKeep == 60'000'000, "twice the clock tolerance of 30 s");
  struct Case {
    const char* name;
    uint64_t age;  // of the agent's last accepted envelope, at the sweep
    bool kept;
  };
  const std::vector<Case> cases = {
      {"just accepted", 0, true},
      {"exactly the keep time old", kKeep, true},
      {"one microsecond older", kKeep + 1, false},
      {"an hour old", 3'600'000'000, false},
  };
  for (const Case& c : cases) {
    for (NonceClass cls : {NonceClass::other, NonceClass::beacon}) {
      PeerStateMap m;
      const uint64_t sweep = kT0 + 10 * kKeep;
      auto accept = [&](const AgentId& a, uint64_t nonce, uint64_t now) {
        cls == NonceClass::beacon ? m.update_beacon_nonce(a, nonce, now) : m.update_nonce(a, nonce, now);
      };
      accept(peer_agent(1), 40, sweep - c.age - 5'000'000);
      accept(peer_agent(1), 42, sweep - c.age);  // the later acceptance counts
      // Agents heard from at the sweep grow the map until sweeps run.
      constexpr uint32_t kOthers = 5000;
      for (uint32_t i = 0; i < kOthers; ++i) accept(peer_agent(100 + i), 1, sweep);
      EXPECT_EQ(m.high_water_size(cls), c.kept ? kOthers + 1 : kOthers) << c.name;
    }
  }
}

// Throwaway keys, each heard from once, a thousand a second for five
// minutes: the marks held stay near what the keep time covers.
TEST(PeerStateMap, HighWaterMarksStayBoundedUnderThrowawayKeys) {
  PeerStateMap m;
  size_t most = 0;
  for (uint32_t i = 0; i < 300'000; ++i) {
    m.update_nonce(peer_agent(i), 1, kT0 + uint64_t{i} * 1000);
    most = std::max(most, m.high_water_size(NonceClass::other));
  }
  const size_t live = PeerStateMap::kHighWaterKeepMicros / 1000 + 1;  // agents inside the keep time
  EXPECT_LE(most, 2 * live);
  EXPECT_GE(most, live);
  EXPECT_EQ(m.size(), PeerStateMap::kMaxPeers);
}

TEST(PeerStateMap, HighWaterSweepIgnoresAClockThatWentBack) {
  PeerStateMap m;
  m.update_nonce(peer_agent(1), 42, kT0);
  for (uint32_t i = 0; i < 5000; ++i) m.update_nonce(peer_agent(100 + i), 1, kT0 - 3'600'000'000);
  EXPECT_EQ(m.last_nonce(peer_agent(1)), 42u);
}

TEST(PeerStateMap, RebindingKeepsOldReverseEntry) {
  PeerStateMap m;
  AgentId a = peer_agent(3);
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
  AgentId a = peer_agent(4);
  m.touch_epoch(a, 20);
  m.touch_epoch(a, 10);
  EXPECT_EQ(m.find(a)->last_active_epoch, 20u);
}

}  // namespace
}  // namespace node
