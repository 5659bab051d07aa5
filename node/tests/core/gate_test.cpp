#include "core/gate.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "core/batch.hpp"

namespace node {
namespace {

using protocol::Envelope;
using protocol::MsgType;
using Key = protocol::ed25519::SigningKey;

Key key(uint8_t n) { return Key::from_seed(protocol::ed25519::Seed{n, 1, 2, 3}); }

base::Bytes beacon_payload(const Key& k, std::string_view name = "node") {
  base::Bytes p(k.public_key().begin(), k.public_key().end());
  p.insert(p.end(), k.public_key().begin(), k.public_key().end());
  p.insert(p.end(), name.begin(), name.end());
  return p;
}

Envelope make(const Key& k, MsgType t, uint64_t nonce, base::Bytes payload = {}) {
  return Envelope::build(t, k.public_key(), {}, 0, nonce, {}, std::move(payload), k);
}

base::Bytes wire(const Envelope& e) { return *e.to_cbor(); }

struct Fixture {
  PeerStateMap peers;
  InboundRateLimiter limiter;
  p2p::PeerId peer = p2p::PeerId::random();

  std::expected<void, gate::Refusal> gossip(base::ByteView bytes) {
    auto j = gate::judge_gossip(limiter, peers, peer, bytes, InboundRateLimiter::Clock::now(), batch::now_micros());
    if (!j.envelope) return std::unexpected(j.envelope.error());
    return {};
  }
  std::expected<void, gate::Refusal> bilateral(base::ByteView bytes) {
    auto env = gate::admit(limiter, peer, bytes, InboundRateLimiter::Clock::now());
    if (!env) return std::unexpected(env.error());
    return gate::verify_bilateral(peers, *env, batch::now_micros());
  }
};

struct Case {
  const char* name;
  // Builds the bytes to send after `prepare` has run on a fresh fixture.
  std::function<void(Fixture&)> prepare;
  std::function<base::Bytes()> bytes;
  bool bilateral;
  std::optional<gate::Stage> refused;  // nullopt: accepted
  std::string text;                    // expected refusal text, when not empty
};

const Key A = key(1);
const Key B = key(2);

void know_a(Fixture& f) { ASSERT_TRUE(f.gossip(wire(make(A, MsgType::BEACON, 1, beacon_payload(A))))); }
// The learnt key lives in the peer table only once the node registers the
// BEACON; the gate itself only checks it.
void learn_a(Fixture& f) {
  know_a(f);
  f.peers.set_verifying_key(A.public_key(), A.public_key());
}

TEST(InboundGate, TableOfCases) {
  const std::vector<Case> cases = {
      {"garbage", nullptr, [] { return base::Bytes{0xff, 0x00, 0x13}; }, false, gate::Stage::decode, ""},
      {"65536 bytes reach decoding", nullptr, [] { return base::Bytes(65536, 0x00); }, false, gate::Stage::decode,
       ""},
      {"65537 bytes", nullptr, [] { return base::Bytes(65537, 0x00); }, false, gate::Stage::size,
       "envelope too large: 65537 bytes exceeds 65536"},
      {"beacon 63-byte payload", nullptr,
       [] {
         auto p = beacon_payload(A, "");
         p.pop_back();
         return wire(make(A, MsgType::BEACON, 1, p));
       },
       false, gate::Stage::beacon_key, ""},
      {"beacon naming another key", nullptr, [] { return wire(make(A, MsgType::BEACON, 1, beacon_payload(B))); },
       false, gate::Stage::beacon_key, ""},
      {"beacon exactly 64 bytes", nullptr, [] { return wire(make(A, MsgType::BEACON, 1, beacon_payload(A, ""))); },
       false, std::nullopt, ""},
      {"beacon forged", nullptr,
       [] {
         auto e = make(A, MsgType::BEACON, 1, beacon_payload(A));
         e.signature[0] ^= 1;
         return wire(e);
       },
       false, gate::Stage::beacon_validation, "invalid signature"},
      {"gossip without a known key", nullptr, [] { return wire(make(A, MsgType::ADVERTISE, 2)); }, false,
       gate::Stage::no_key, ""},
      {"gossip after the key is known", learn_a, [] { return wire(make(A, MsgType::ADVERTISE, 2)); }, false,
       std::nullopt, ""},
      {"gossip forged", learn_a,
       [] {
         auto e = make(A, MsgType::ADVERTISE, 2);
         e.payload_len = 9;
         return wire(e);
       },
       false, gate::Stage::validation, "invalid signature"},
      {"gossip signed over a wrong payload hash", learn_a,
       [] {
         auto e = make(A, MsgType::ADVERTISE, 2, base::Bytes{1, 2, 3});
         e.payload[0] = 9;
         e.sign(A);
         return wire(e);
       },
       false, gate::Stage::validation, "payload hash mismatch"},
      {"gossip clock 31 s behind", learn_a,
       [] {
         auto e = make(A, MsgType::ADVERTISE, 2);
         e.timestamp -= 31'000'000;
         e.sign(A);
         return wire(e);
       },
       false, gate::Stage::validation, ""},
      {"gossip version 2", learn_a,
       [] {
         auto e = make(A, MsgType::ADVERTISE, 2);
         e.version = 2;
         e.sign(A);
         return wire(e);
       },
       false, gate::Stage::validation, "unsupported protocol version: 2"},
      {"bilateral needs no beacon", nullptr, [] { return wire(make(A, MsgType::PROPOSE, 1)); }, true, std::nullopt,
       ""},
      {"bilateral sender not a point", nullptr,
       [] {
         auto e = make(A, MsgType::PROPOSE, 1);
         e.sender = {};
         e.sender[0] = 2;  // y = 2 is not on the curve
         return wire(e);
       },
       true, gate::Stage::sender_key, ""},
      {"bilateral forged", nullptr,
       [] {
         auto e = make(A, MsgType::PROPOSE, 1);
         e.sender = B.public_key();
         return wire(e);
       },
       true, gate::Stage::bilateral_validation, "invalid signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.prepare) c.prepare(f);
    auto bytes = c.bytes();
    auto r = c.bilateral ? f.bilateral(bytes) : f.gossip(bytes);
    if (!c.refused) {
      EXPECT_TRUE(r) << (r ? "" : r.error().text);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().stage, *c.refused) << r.error().text;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text, c.text);
    }
  }
}

// Whether the mesh carries a gossip message on depends on its bytes alone:
// an honest relay forwards without knowing the sender's key, our nonce marks
// or our clock, so none of those may count against it.
TEST(InboundGate, GossipRelayDependsOnTheBytesAlone) {
  struct RelayCase {
    const char* name;
    std::function<void(Fixture&)> prepare;
    std::function<base::Bytes()> bytes;
    bool relay;
    std::optional<gate::Stage> refused;  // nullopt: taken here as well
  };
  auto signed_by_a = [](auto tweak) {
    return [tweak] {
      auto e = make(A, MsgType::ADVERTISE, 2);
      tweak(e);
      e.sign(A);
      return wire(e);
    };
  };
  auto flood = [](Fixture& f) {
    learn_a(f);
    auto now = InboundRateLimiter::Clock::now();
    while (f.limiter.check(f.peer, now) != InboundRateLimiter::Verdict::refuse) {
    }
  };
  const std::vector<RelayCase> cases = {
      {"garbage", nullptr, [] { return base::Bytes{0xff, 0x00}; }, false, gate::Stage::decode},
      {"65537 bytes", nullptr, [] { return base::Bytes(65537, 0x00); }, false, gate::Stage::size},
      {"forged", learn_a,
       [] {
         auto e = make(A, MsgType::ADVERTISE, 2);
         e.signature[7] ^= 4;
         return wire(e);
       },
       false, gate::Stage::validation},
      {"signed by another key than its sender", learn_a,
       [] {
         auto e = make(A, MsgType::ADVERTISE, 2);
         e.sender = B.public_key();
         return wire(e);
       },
       false, gate::Stage::validation},
      {"forged BEACON", nullptr,
       [] {
         auto e = make(A, MsgType::BEACON, 1, beacon_payload(A));
         e.signature[0] ^= 1;
         return wire(e);
       },
       false, gate::Stage::beacon_validation},
      {"unknown sender", nullptr, [] { return wire(make(A, MsgType::ADVERTISE, 2)); }, true, gate::Stage::no_key},
      {"clock 31 s ahead", learn_a, signed_by_a([](Envelope& e) { e.timestamp += 31'000'000; }), true,
       gate::Stage::validation},
      {"wrong payload hash", learn_a, signed_by_a([](Envelope& e) { e.payload_hash[0] ^= 1; }), true,
       gate::Stage::validation},
      {"version 2", learn_a, signed_by_a([](Envelope& e) { e.version = 2; }), true, gate::Stage::validation},
      {"BEACON naming another key", nullptr, [] { return wire(make(A, MsgType::BEACON, 1, beacon_payload(B))); },
       true, gate::Stage::beacon_key},
      {"relay over its rate window", flood, [] { return wire(make(A, MsgType::ADVERTISE, 2)); }, true,
       gate::Stage::rate},
      {"valid", learn_a, [] { return wire(make(A, MsgType::ADVERTISE, 2)); }, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.prepare) c.prepare(f);
    auto bytes = c.bytes();
    auto j = gate::judge_gossip(f.limiter, f.peers, f.peer, bytes, InboundRateLimiter::Clock::now(),
                                batch::now_micros());
    EXPECT_EQ(j.relay, c.relay);
    if (!c.refused) {
      EXPECT_TRUE(j.envelope) << (j.envelope ? "" : j.envelope.error().text);
      continue;
    }
    ASSERT_FALSE(j.envelope);
    EXPECT_EQ(j.envelope.error().stage, *c.refused) << j.envelope.error().text;
  }
  // A replayed envelope is carried on (the mesh's own duplicate filter is
  // the one that stops copies) but taken only once.
  Fixture f;
  learn_a(f);
  auto once = wire(make(A, MsgType::ADVERTISE, 9));
  auto now = InboundRateLimiter::Clock::now();
  EXPECT_TRUE(gate::judge_gossip(f.limiter, f.peers, f.peer, once, now, batch::now_micros()).envelope);
  auto again = gate::judge_gossip(f.limiter, f.peers, f.peer, once, now, batch::now_micros());
  EXPECT_TRUE(again.relay);
  ASSERT_FALSE(again.envelope);
  EXPECT_TRUE(again.envelope.error().replay);
}

TEST(InboundGate, NonceMarksReorderAndReplay) {
  Fixture f;
  learn_a(f);
  auto e5 = make(A, MsgType::FEEDBACK, 5);
  auto e3 = make(A, MsgType::DELIVER, 3);
  ASSERT_TRUE(f.gossip(wire(e5)));
  // A bilateral DELIVER overtaken by the FEEDBACK gossiped after it.
  ASSERT_TRUE(f.bilateral(wire(e3)));
  for (const auto* e : {&e3, &e5}) {
    auto again = f.bilateral(wire(*e));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, fmt::format("nonce replay: received {}, last seen 5", e->nonce));
  }
  // The signature is judged first: a forged copy of a seen envelope reads as
  // forged, not as a replay.
  auto forged = e5;
  forged.signature[0] ^= 1;
  auto stale = f.gossip(wire(forged));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text, "invalid signature");
  // BEACONs are numbered apart: nonce 2 is fresh for them though 5 was seen.
  EXPECT_TRUE(f.gossip(wire(make(A, MsgType::BEACON, 2, beacon_payload(A)))));
  auto old_beacon = f.gossip(wire(make(A, MsgType::BEACON, 1, beacon_payload(A))));
  ASSERT_FALSE(old_beacon);
  EXPECT_EQ(old_beacon.error().text, "nonce replay: received 1, last seen 2");
  // Far below the window.
  ASSERT_TRUE(f.gossip(wire(make(A, MsgType::ADVERTISE, 5000))));
  auto ancient = f.gossip(wire(make(A, MsgType::ADVERTISE, 4)));
  ASSERT_FALSE(ancient);
  EXPECT_EQ(ancient.error().text, "nonce replay: received 4, last seen 5000");
}

// A relaying peer keeps copies of an agent's envelopes; evicting the agent
// from the full peer table must not make them fresh again, not even after
// the agent's next envelope was accepted.
TEST(InboundGate, ReplayAfterEvictionIsRefused) {
  Fixture f;
  std::vector<Key> keys;
  std::vector<base::Bytes> first;  // each agent's accepted nonce-100 envelope
  for (uint32_t i = 0; i < PeerStateMap::kMaxPeers; ++i) {
    keys.push_back(Key::from_seed(protocol::ed25519::Seed{uint8_t(i), uint8_t(i >> 8), 0xee}));
    first.push_back(wire(make(keys.back(), MsgType::PROPOSE, 100)));
    ASSERT_TRUE(gate::verify_bilateral(f.peers, *Envelope::from_cbor(first.back()), batch::now_micros()));
  }
  ASSERT_TRUE(f.bilateral(wire(make(key(250), MsgType::PROPOSE, 1))));  // one agent more evicts one
  std::optional<size_t> evicted;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (f.peers.find(keys[i].public_key()) == nullptr) evicted = i;
  }
  ASSERT_TRUE(evicted);
  const Key& k = keys[*evicted];

  auto replay = [&](const base::Bytes& bytes) {
    return gate::verify_bilateral(f.peers, *Envelope::from_cbor(bytes), batch::now_micros());
  };
  auto refused = replay(first[*evicted]);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().replay);
  // The agent comes back with a new envelope; its reorder window starts
  // above the old mark, so the replay still fails while unseen nonces
  // between the two pass.
  ASSERT_TRUE(replay(wire(make(k, MsgType::PROPOSE, 300))));
  refused = replay(first[*evicted]);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().replay);
  EXPECT_EQ(refused.error().text, "nonce replay: received 100, last seen 300");
  EXPECT_FALSE(replay(wire(make(k, MsgType::PROPOSE, 99))));
  EXPECT_TRUE(replay(wire(make(k, MsgType::PROPOSE, 101))));
  EXPECT_TRUE(replay(wire(make(k, MsgType::PROPOSE, 299))));
}

TEST(InboundGate, UnverifiedBilateralLeavesNoTrace) {
  Fixture f;
  auto e = make(A, MsgType::PROPOSE, 1);
  e.signature[5] ^= 0x40;
  ASSERT_FALSE(f.bilateral(wire(e)));
  EXPECT_EQ(f.peers.size(), 0u);
  EXPECT_FALSE(f.peers.verifying_key(A.public_key()));
  ASSERT_TRUE(f.bilateral(wire(make(A, MsgType::PROPOSE, 1))));
  EXPECT_EQ(f.peers.verifying_key(A.public_key()), A.public_key());
  EXPECT_EQ(f.peers.last_nonce(A.public_key()), 1u);
}

TEST(InboundGate, RateWindowRefusesTheHundredAndFirst) {
  Fixture f;
  auto now = InboundRateLimiter::Clock::now();
  base::Bytes junk{0x00};
  for (int i = 0; i < 100; ++i) {
    auto r = gate::admit(f.limiter, f.peer, junk, now);
    ASSERT_EQ(r.error().stage, gate::Stage::decode);
  }
  EXPECT_EQ(gate::admit(f.limiter, f.peer, junk, now).error().stage, gate::Stage::rate);
}

TEST(InboundGate, AgentPeerIdIsDerivedFromItsKey) {
  auto kp = p2p::Keypair::from_seed(protocol::ed25519::Seed{1, 1, 2, 3});
  EXPECT_EQ(gate::peer_id_of_agent(key(1).public_key()), p2p::PeerId::from_public_key(kp.public_key()));
}


// A restarted node marks again what its envelope log says it took, as the
// gate took it: the same envelopes are refused as replays, by gossip and
// bilaterally; newer ones, and unseen ones inside the reorder window, pass as
// they did before the restart. A BEACON that came bilaterally marked the
// other class, not the BEACON one; what the node sent, its own or a hosted
// agent's, was never taken and marks nothing. A record without its path is
// judged by what it is.
TEST(InboundGate, MarksRestoredFromTheLogRefuseWhatWasTakenBefore) {
  const Key self = key(9);
  const Key hosted = key(10);
  const Envelope beacon = make(A, MsgType::BEACON, 5, beacon_payload(A));
  const Envelope advert = make(A, MsgType::ADVERTISE, 7);
  const Envelope propose = make(B, MsgType::PROPOSE, 9);
  const Envelope b_beacon = make(B, MsgType::BEACON, 12, beacon_payload(B));
  const Envelope own = make(self, MsgType::ADVERTISE, 3);
  const Envelope for_hosted = make(hosted, MsgType::PROPOSE, 4);
  const Envelope unknown_own = make(self, MsgType::ADVERTISE, 2);
  Fixture f;
  const std::vector<LoggedEnvelope> logged = {
      {beacon, LogPath::gossip}, {advert, LogPath::gossip}, {propose, LogPath::bilateral},
      {b_beacon, LogPath::bilateral}, {own, LogPath::sent}, {for_hosted, LogPath::sent},
      {unknown_own, LogPath::unknown},
  };
  auto restored = gate::restore_marks(f.peers, self.public_key(), logged);
  EXPECT_EQ(restored.envelopes, 4u);
  EXPECT_EQ(restored.senders, 2u);
  // The key comes back with A's next BEACON or identify, not from the log.
  EXPECT_FALSE(f.peers.verifying_key(A.public_key()));
  f.peers.set_verifying_key(A.public_key(), A.public_key());
  const struct {
    const char* name;
    base::Bytes bytes;
    bool bilateral;
    bool replay;
  } cases[] = {
      {"the BEACON again", wire(beacon), false, true},
      {"the ADVERTISE again", wire(advert), false, true},
      {"the PROPOSE again", wire(propose), true, true},
      {"an unseen nonce below the mark", wire(make(A, MsgType::ADVERTISE, 6)), false, false},
      {"a newer BEACON", wire(make(A, MsgType::BEACON, 8, beacon_payload(A))), false, false},
      {"a newer PROPOSE", wire(make(B, MsgType::PROPOSE, 13)), true, false},
      {"the bilateral BEACON again, bilaterally", wire(b_beacon), true, true},
      {"the bilateral BEACON's nonce by gossip", wire(b_beacon), false, false},
      {"the node's own envelope", wire(own), true, false},
      {"a hosted agent's envelope", wire(for_hosted), true, false},
  };
  for (const auto& c : cases) {
    auto r = c.bilateral ? f.bilateral(c.bytes) : f.gossip(c.bytes);
    if (c.replay) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().replay) << c.name << ": " << r.error().text;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text;
    }
  }
}

// A day's file whose length is damaged gives up bytes at start: set aside
// whole (damage in the middle) or cut into a copy (a length that runs past
// the end). The whole records in what it gave up are read past the damage
// and their nonces marked again, so a peer that replays the day's
// envelopes after the restart has every one refused as a replay.
TEST(InboundGate, ReplaysOfALogWithADamagedLengthAreRefused) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / fmt::format("core-gate-damaged-{}", ::getpid());
  std::vector<Envelope> taken = {make(A, MsgType::BEACON, 1, beacon_payload(A))};
  for (uint64_t n = 2; n <= 21; ++n) taken.push_back(make(A, MsgType::ADVERTISE, n, base::Bytes(100 + n, 0x33)));
  const struct {
    const char* name;
    size_t record;   // whose length is damaged
    uint32_t delta;  // added to it
    bool set_aside;
  } cases[] = {
      {"the sixth length, in the middle", 5, 5, true},
      {"the seventeenth length, past the end", 16, 1 << 16, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    const uint64_t epoch = batch::current_epoch();
    {
      EnvelopeLogger log(dir, epoch);
      for (const auto& e : taken) ASSERT_TRUE(log.log(e, LogPath::gossip));
      ASSERT_TRUE(log.flush());
    }
    EnvelopeLogger log(dir, epoch);
    std::fstream f(log.file_path(), std::ios::binary | std::ios::in | std::ios::out);
    base::Bytes bytes{std::istreambuf_iterator<char>(f), {}};
    size_t at = 0;
    for (size_t i = 0; i < c.record; ++i) at += 4 + (bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16);
    const uint32_t len = (bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16) + c.delta;
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(len >> (8 * i));
    f.seekp(0);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    f.close();

    auto found = log.recover(gate::replay_horizon(batch::now_micros()));
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(found->set_aside.has_value(), c.set_aside);
    EXPECT_EQ(found->cut_to.has_value(), !c.set_aside);
    Fixture f2;
    auto marks = gate::restore_marks(f2.peers, key(9).public_key(), found->recent);
    EXPECT_EQ(marks.envelopes, taken.size());
    f2.peers.set_verifying_key(A.public_key(), A.public_key());
    size_t again = 0;
    for (const auto& e : taken) {
      auto r = f2.gossip(wire(e));
      if (r) {
        ++again;
      } else {
        EXPECT_TRUE(r.error().replay) << e.nonce << ": " << r.error().text;
      }
    }
    EXPECT_EQ(again, 0u) << "envelopes taken a second time";
    EXPECT_TRUE(f2.gossip(wire(make(A, MsgType::ADVERTISE, 22)))) << "a newer envelope passes";
  }
  fs::remove_all(dir);
}

// Reading the log back from its end stops at a record stamped three clock
// tolerances before the start: nothing older can be replayed past the clock
// check, nor was taken after anything that can.
TEST(InboundGate, ReplayHorizonIsThreeClockTolerancesBack) {
  const uint64_t tolerance = protocol::kTimestampToleranceSecs * 1'000'000;
  EXPECT_EQ(gate::replay_horizon(1'000 * tolerance), 997 * tolerance);
  EXPECT_EQ(gate::replay_horizon(2 * tolerance), 0u);
}

}  // namespace
}  // namespace node
