// Signed peer records in peer exchange: what a PRUNE carries out, and which
// offered addresses we believe.
#include <gtest/gtest.h>

#include "gossipsub/fixture.hpp"
#include "p2p/error.hpp"
#include "p2p/peer_record.hpp"

namespace p2p::gossipsub {
namespace {

using namespace testing;


std::string str(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// The address is parsed and dereferenced without a check, so `addr` must be a valid multiaddr. The
// record is unsigned until a caller seals it, which lets a test seal it with the wrong key.
PeerRecord record_of(const Keypair& kp, uint64_t seq, const char* addr) {
  return PeerRecord{PeerId::from_public_key(kp.public_key()), seq, {*Multiaddr::parse(addr)}};
}

// Empties the router's whole event queue and keeps the last peer exchange event, or nothing if
// there was none. Other kinds of event are lost, so a test that needs them must read them before
// this call.
std::optional<PeerExchangeEvent> exchange_event(GossipsubRouter& r) {
  std::optional<PeerExchangeEvent> px;
  while (auto ev = r.next_event()) {
    if (auto* e = std::get_if<PeerExchangeEvent>(&*ev)) px = *e;
  }
  return px;
}

// One PRUNE offers five peers, and each offer is judged by itself. A peer offered with no record
// is kept by id alone, while a peer whose record fails is dropped altogether, id included.
TEST(GossipsubPeerRecords, OfferedAddressesAreBelievedOnlyWithTheirPeersSignature) {
  RouterFixture f(kReputationTopic, 1, {}, 21);
  RawPeer& pruner = f.peers[0];
  f.r->set_application_score(pruner.id, 20);  // trusted enough for peer exchange

  Keypair good = Keypair::generate(), bare = Keypair::generate(), forged = Keypair::generate();
  Keypair liar = Keypair::generate(), broken = Keypair::generate();
  PeerRecord good_rec = record_of(good, 3, "/ip4/127.0.0.1/tcp/4001");
  struct Offer {
    const Keypair* peer;
    std::optional<base::Bytes> record;
  };
  const Offer offers[] = {
      {&good, good_rec.seal(good)},
      {&bare, std::nullopt},
      // Claims liar's id but is signed by forged: a third party's say-so.
      {&liar, PeerRecord{PeerId::from_public_key(liar.public_key()), 1, {*Multiaddr::parse("/ip4/127.0.0.1/tcp/9")}}
                  .seal(forged)},
      // A valid record, but of another peer than the one offered.
      {&forged, record_of(good, 4, "/ip4/127.0.0.1/tcp/9").seal(good)},
      {&broken, base::Bytes{0x0a, 0xff}},
  };
  // Built by hand because a router would not produce the mismatched and malformed records needed
  // here.
  pb::RPC rpc;
  auto* pr = rpc.mutable_control()->add_prune();
  pr->set_topic_id(kReputationTopic);
  pr->set_backoff(60);
  for (const auto& o : offers) {
    auto* info = pr->add_peers();
    info->set_peer_id(str(PeerId::from_public_key(o.peer->public_key()).to_bytes()));
    // The field stays absent for the peer without a record. An empty one would be a malformed
    // record, not a missing one.
    if (o.record) info->set_signed_peer_record(str(*o.record));
  }
  // The frame as a whole is accepted even though three of its offers are bad.
  ASSERT_TRUE(pruner.send(*f.r, rpc));

  auto px = exchange_event(*f.r);
  ASSERT_TRUE(px.has_value());
  PeerId good_id = PeerId::from_public_key(good.public_key());
  PeerId bare_id = PeerId::from_public_key(bare.public_key());
  EXPECT_EQ(px->peers, (std::vector<PeerId>{good_id, bare_id}));
  ASSERT_EQ(px->addresses.size(), 1u);
  EXPECT_EQ(px->addresses[good_id], good_rec.addresses);
  // The three are liar's, forged's and broken's: wrong signer, wrong peer, unreadable bytes.
  EXPECT_EQ(f.r->stats().bad_peer_records, 3u);
  // Kept, to be passed on in our own peer exchange.
  EXPECT_EQ(f.r->peer_record(good_id), good_rec.seal(good));
}

TEST(GossipsubPeerRecords, OurPrunesCarryTheRecordsWeHold) {
  RouterFixture f(kReputationTopic, 3, {}, 22);
  RawPeer& with_record = f.peers[1];
  // The record has to be held before the unsubscribe below, which builds the PRUNEs.
  ASSERT_TRUE(f.r->add_peer_record(record_of(with_record.kp, 1, "/ip4/127.0.0.1/tcp/1").seal(with_record.kp)));
  // Leaving the topic prunes every mesh peer with peer exchange.
  ASSERT_TRUE(f.r->unsubscribe(kReputationTopic));
  auto prunes = prunes_in(f.peers[0].drain(*f.r));
  ASSERT_EQ(prunes.size(), 1u);
  // Peer 0 is told of the two other mesh peers and not of itself: peer 1 with its record, peer 2
  // without one.
  size_t with = 0, without = 0;
  for (const auto& info : prunes[0].peers()) {
    if (info.peer_id() == str(with_record.id.to_bytes())) {
      auto rec = PeerRecord::open(base::as_bytes(info.signed_peer_record()));
      ASSERT_TRUE(rec.has_value());
      EXPECT_EQ(rec->peer_id, with_record.id);
      ++with;
    } else {
      EXPECT_FALSE(info.has_signed_peer_record());
      ++without;
    }
  }
  EXPECT_EQ(with, 1u);
  EXPECT_EQ(without, 1u);
}

TEST(GossipsubPeerRecords, HeldRecordsAreVerifiedNewestFirstAndBounded) {
  GossipsubConfig cfg;
  cfg.max_peer_records = 2;
  RouterFixture f(kReputationTopic, 0, cfg, 23);
  Keypair kp = Keypair::generate();
  PeerId id = PeerId::from_public_key(kp.public_key());
  auto v5 = record_of(kp, 5, "/ip4/127.0.0.1/tcp/5").seal(kp);
  ASSERT_TRUE(f.r->add_peer_record(v5));
  // An older record is no error: the call succeeds and the held one, with 5 against 4, stays.
  ASSERT_TRUE(f.r->add_peer_record(record_of(kp, 4, "/ip4/127.0.0.1/tcp/4").seal(kp)));
  EXPECT_EQ(f.r->peer_record(id), v5) << "an older record replaced a newer one";
  // The higher number 6 does not help a record sealed by a foreign key; the held record survives
  // the failed call.
  auto bad = f.r->add_peer_record(record_of(kp, 6, "/ip4/127.0.0.1/tcp/6").seal(Keypair::generate()));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().root_kind(), p2p::Errc::peer_id_mismatch);
  EXPECT_EQ(f.r->peer_record(id), v5);

  Keypair b = Keypair::generate(), c = Keypair::generate();
  ASSERT_TRUE(f.r->add_peer_record(record_of(b, 1, "/ip4/127.0.0.1/tcp/1").seal(b)));
  // Two records fit, so c's is one too many. The first to arrive leaves, although its sequence
  // number 5 is the highest of the three.
  ASSERT_TRUE(f.r->add_peer_record(record_of(c, 1, "/ip4/127.0.0.1/tcp/1").seal(c)));
  EXPECT_FALSE(f.r->peer_record(id).has_value()) << "the oldest held record goes first";
  EXPECT_TRUE(f.r->peer_record(PeerId::from_public_key(c.public_key())).has_value());
}

}  // namespace
}  // namespace p2p::gossipsub
