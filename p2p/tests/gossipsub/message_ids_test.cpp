// Message ids in the forms of other implementations: read back into ours,
// spoken to the peers that use them, and never held against such a peer.
#include <gtest/gtest.h>

#include <limits>

#include "base/base58.hpp"
#include "gossipsub/fixture.hpp"
#include "gossipsub/message_ids.hpp"

namespace p2p::gossipsub {
namespace {

using namespace testing;
using std::chrono::seconds;

std::string be_seqno(uint64_t seq) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, seq >>= 8) s[static_cast<size_t>(i)] = static_cast<char>(seq & 0xff);
  return s;
}
std::string text_of(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// A message's id as each implementation's default makes it, written out
// from the peer id and key as they are, beside the router's own code.
// `key` is the author's key protobuf.
std::string named_in(IdForm form, const PeerId& author, const base::Bytes& key, uint64_t seq) {
  switch (form) {
    case IdForm::author_bytes:
      return text_of(author.to_bytes()) + be_seqno(seq);
    case IdForm::key_bytes:
      return text_of(key) + be_seqno(seq);
    case IdForm::author_text:
      return author.to_string() + std::to_string(seq);
  }
  return {};
}

// An RSA key protobuf (type 0, DER data taken as it is until used): too
// long to inline, so its peer id is the key's sha2-256 multihash.
base::Bytes rsa_key_protobuf() {
  base::Bytes der(270);
  for (size_t i = 0; i < der.size(); ++i) der[i] = static_cast<uint8_t>(i * 7 + 1);
  base::Bytes out = {0x08, 0x00, 0x12, 0x8e, 0x02};  // type RSA; data, 270 bytes
  out.insert(out.end(), der.begin(), der.end());
  return out;
}

TEST(GossipsubMessageIds, EveryFormReadsBackToTheCanonicalId) {
  Keypair ed = Keypair::generate();
  auto rsa = PublicKey::from_protobuf(rsa_key_protobuf());
  ASSERT_TRUE(rsa);
  struct Author {
    const char* name;
    PeerId id;
    base::Bytes key;
    bool key_travels;  // not inlined: the message carries it in its key field
  };
  const Author authors[] = {
      {"ed25519", PeerId::from_public_key(ed.public_key()), ed.public_key().to_protobuf(), false},
      {"rsa", PeerId::from_public_key(*rsa), rsa_key_protobuf(), true},
  };
  const uint64_t seqnos[] = {0, 1, 42, 0x0102030405060708ull, std::numeric_limits<uint64_t>::max()};
  for (const Author& a : authors) {
    AuthorTexts known;
    known.add(text_of(a.id.to_bytes()));
    for (uint64_t seq : seqnos) {
      const std::string canonical = named_in(IdForm::author_bytes, a.id, a.key, seq);
      const std::string field = a.key_travels ? text_of(a.key) : std::string();
      for (IdForm form : kIdForms) {
        SCOPED_TRACE(std::string(a.name) + " seq " + std::to_string(seq) + ": " + std::string(name_of(form)));
        const std::string expected = named_in(form, a.id, a.key, seq);
        EXPECT_EQ(id_in_form(canonical, field, form), expected);
        auto read = readings(expected, known);
        auto hit = std::find_if(read.begin(), read.end(), [&](const IdReading& r) { return r.form == form; });
        ASSERT_NE(hit, read.end());
        EXPECT_EQ(hit->canonical, canonical);
        // Read without the author table, as for a message not seen yet.
        EXPECT_EQ(canonical_of(expected), canonical);
      }
    }
  }
  // js-libp2p's id of an Ed25519 author is two bytes shorter than ours: the
  // peer id's multihash header.
  const Author& e = authors[0];
  EXPECT_EQ(named_in(IdForm::key_bytes, e.id, e.key, 7).size() + 2, named_in(IdForm::author_bytes, e.id, e.key, 7).size());
}

TEST(GossipsubMessageIds, IdsOfNoKnownFormReadAsThemselves) {
  Keypair ed = Keypair::generate();
  PeerId author = PeerId::from_public_key(ed.public_key());
  AuthorTexts known;
  known.add(text_of(author.to_bytes()));
  const std::string text = author.to_string();
  struct Case {
    const char* name;
    std::string id;
  };
  const Case cases[] = {
      {"empty", ""},
      {"short", "x"},
      {"a sequence number alone", be_seqno(5)},
      {"a key tag without a key", std::string("\x08\x01", 2) + be_seqno(5)},
      {"a content hash", std::string(32, '\x5a')},
      {"text with a leading zero", text + "012"},
      {"text with too many digits", text + "123456789012345678901"},
      {"text past 64 bits", text + "18446744073709551616"},
      {"text with a sign", text + "+5"},
      {"text without a number", text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = readings(c.id, known);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].form, IdForm::author_bytes);
    EXPECT_EQ(read[0].canonical, c.id);
    EXPECT_EQ(canonical_of(c.id), c.id);
  }
  // The text of an author of whom nothing is seen names nothing we hold,
  // but still reads back when asked for.
  PeerId stranger = PeerId::random();
  std::string theirs = stranger.to_string() + "9";
  EXPECT_EQ(readings(theirs, known).size(), 1u);
  EXPECT_EQ(canonical_of(theirs), text_of(stranger.to_bytes()) + be_seqno(9));
}

TEST(GossipsubMessageIds, AuthorTextsGoWithTheirLastMessage) {
  PeerId a = PeerId::random();
  const std::string bytes = text_of(a.to_bytes());
  AuthorTexts t;
  t.add(bytes);
  t.add(bytes);
  ASSERT_NE(t.author_of_text(a.to_string()), nullptr);
  EXPECT_EQ(*t.author_of_text(a.to_string()), bytes);
  t.remove(bytes);
  EXPECT_NE(t.author_of_text(a.to_string()), nullptr);
  t.remove(bytes);
  EXPECT_EQ(t.author_of_text(a.to_string()), nullptr);
  EXPECT_EQ(t.size(), 0u);
  t.remove(bytes);  // nothing left to remove
  EXPECT_EQ(t.size(), 0u);
}

// One router and peers kept outside its mesh, which hear of its messages by
// gossip only.
struct OutsideFixture : RouterFixture {
  static GossipsubConfig outside() {
    GossipsubConfig c;
    c.mesh_n = 0;
    c.mesh_n_low = 0;
    c.mesh_n_high = 0;
    c.mesh_outbound_min = 0;
    c.mesh_n_for_gossip = 10;
    return c;
  }
  explicit OutsideFixture(size_t n = 2) : RouterFixture(kNotaryTopic, n, outside(), 11) {}

  PeerId local() const { return r->local_peer_id(); }
  base::Bytes local_key() const { return r->local_peer_id().public_key()->to_protobuf(); }
  // Our message `id` (canonical), as a peer of `form` names it.
  std::string ours_in(IdForm form, const MessageId& id) const {
    uint64_t seq = 0;
    for (size_t i = id.size() - 8; i < id.size(); ++i) seq = (seq << 8) | id[i];
    return named_in(form, local(), local_key(), seq);
  }
};


// A peer of each form gossips with the router over several heartbeats, as
// a peer that keeps the router outside its mesh does: its IHAVEs of what the
// router has ask nothing, the router's IHAVEs and answers to it are in its
// form, what it announces and delivers keeps its promise, and its score
// stays at 0 throughout.
TEST(GossipsubMessageIds, APeerOfEachFormIsUnderstoodAndAnsweredInItsForm) {
  enum class Teach { ihave, iwant };
  for (IdForm form : kIdForms) {
    for (Teach teach : {Teach::ihave, Teach::iwant}) {
      SCOPED_TRACE(std::string(name_of(form)) + (teach == Teach::ihave ? ", learnt by IHAVE" : ", learnt by IWANT"));
      OutsideFixture f;
      RawPeer& p = f.peers[0];
      ASSERT_TRUE(f.r->mesh_peers(kNotaryTopic).empty());
      auto first = f.r->publish(kNotaryTopic, base::as_bytes("first"));
      ASSERT_TRUE(first);
      f.drain_all();
      const std::string first_named = f.ours_in(form, *first);
      if (teach == Teach::ihave) {
        // It has our message (we flood our own): nothing to ask for.
        ASSERT_TRUE(p.send(*f.r, ihave_rpc(kNotaryTopic, {first_named})));
        EXPECT_TRUE(iwant_ids_in(p.drain(*f.r)).empty());
      } else {
        ASSERT_TRUE(p.send(*f.r, iwant_rpc({first_named})));
        auto got = messages_in(p.drain(*f.r));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].data(), "first");
      }
      EXPECT_EQ(f.r->stats().iwant_ids_asked, 0u);

      Keypair author = Keypair::generate();
      const PeerId author_id = PeerId::from_public_key(author.public_key());
      std::optional<MessageId> before;
      for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Our new message, heard of at once in its form; the other peer,
        // whose form we do not know, hears of it once it is a heartbeat
        // old, in ours.
        auto mine = f.r->publish(kNotaryTopic, base::as_bytes("ours " + std::to_string(round)));
        ASSERT_TRUE(mine);
        f.drain_all();
        f.heartbeat();
        auto adv = ihave_ids_in(p.drain(*f.r));
        EXPECT_NE(std::find(adv.begin(), adv.end(), f.ours_in(form, *mine)), adv.end());
        if (form != IdForm::author_bytes) {
          EXPECT_EQ(std::find(adv.begin(), adv.end(), text_of(*mine)), adv.end()) << "our form to a peer of another";
        }
        auto other = ihave_ids_in(f.peers[1].drain(*f.r));
        EXPECT_EQ(std::find(other.begin(), other.end(), text_of(*mine)), other.end());
        if (before) {
          EXPECT_NE(std::find(other.begin(), other.end(), text_of(*before)), other.end());
        }
        before = *mine;
        // It asks in its form and is served.
        ASSERT_TRUE(p.send(*f.r, iwant_rpc({f.ours_in(form, *mine)})));
        EXPECT_EQ(messages_in(p.drain(*f.r)).size(), 1u);
        // It announces what it has in its form: ours asks nothing, a message
        // new to us is asked for by its name, and the copy it then sends
        // (whichever name it gives it) keeps the promise; one a second
        // announcement names, which another peer brings first, is a
        // duplicate from it and no broken promise either.
        const uint64_t seq = 100 + 2 * static_cast<uint64_t>(round);
        auto fresh = signed_message(author, kNotaryTopic, "theirs", seq);
        auto echoed = signed_message(author, kNotaryTopic, "echoed", seq + 1);
        const std::string fresh_named = named_in(form, author_id, author.public_key().to_protobuf(), seq);
        const std::string echoed_named = named_in(form, author_id, author.public_key().to_protobuf(), seq + 1);
        ASSERT_TRUE(p.send(*f.r, ihave_rpc(kNotaryTopic, {f.ours_in(form, *mine), fresh_named})));
        EXPECT_EQ(iwant_ids_in(p.drain(*f.r)), std::vector<std::string>{fresh_named});
        ASSERT_TRUE(p.publish(*f.r, fresh));
        ASSERT_TRUE(p.send(*f.r, ihave_rpc(kNotaryTopic, {echoed_named})));
        EXPECT_EQ(iwant_ids_in(p.drain(*f.r)), std::vector<std::string>{echoed_named});
        ASSERT_TRUE(f.peers[1].publish(*f.r, echoed));
        ASSERT_TRUE(p.publish(*f.r, echoed));
        EXPECT_EQ(f.events(), 2u);
        f.drain_all();
        f.heartbeat(f.cfg.iwant_followup_time);
        EXPECT_EQ(f.r->score(p.id), 0.0);
      }
      f.heartbeat();
      EXPECT_EQ(f.r->stats().broken_promises, 0u);
      EXPECT_EQ(f.r->score(p.id), 0.0);
    }
  }
}

}  // namespace
}  // namespace p2p::gossipsub
