// Signed envelopes and peer records: the wire layout byte by byte, the
// checks open() makes, and decoders fed broken input.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "base/hex.hpp"
#include "p2p/error.hpp"
#include "p2p/peer_record.hpp"
#include "p2p/varint.hpp"

namespace p2p {
namespace {

Keypair fixed_key(uint8_t fill) {
  ed25519::Seed seed;
  seed.fill(fill);
  return Keypair::from_seed(seed);
}

PeerRecord record_of(const Keypair& kp, uint64_t seq) {
  return PeerRecord{PeerId::from_public_key(kp.public_key()), seq,
                    {*Multiaddr::parse("/ip4/127.0.0.1/tcp/4001"), *Multiaddr::parse("/ip6/::1/udp/4001/quic-v1")}};
}

void append(base::Bytes& out, base::ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
void append_len(base::Bytes& out, uint8_t tag, base::ByteView b) {
  out.push_back(tag);
  varint::encode(b.size(), out);
  append(out, b);
}

TEST(PeerRecord, WireLayoutFollowsTheEnvelopeAndRecordSchemas) {
  Keypair kp = fixed_key(7);
  PeerRecord rec = record_of(kp, 1700000000000);
  base::Bytes env = rec.seal(kp);

  // PeerRecord: 0a peer id, 10 seq, 1a AddressInfo{0a multiaddr} per address.
  base::Bytes payload;
  append_len(payload, 0x0a, rec.peer_id.to_bytes());
  payload.push_back(0x10);
  varint::encode(1700000000000, payload);
  for (const auto& a : rec.addresses) {
    base::Bytes info;
    append_len(info, 0x0a, a.to_bytes());
    append_len(payload, 0x1a, info);
  }
  // The signature covers domain, type and payload, each length-prefixed.
  base::Bytes unsigned_layout;
  varint::encode(18, unsigned_layout);
  append(unsigned_layout, base::as_bytes("libp2p-peer-record"));
  unsigned_layout.push_back(2);
  append(unsigned_layout, base::Bytes{0x03, 0x01});  // the codec 0x0301, as js-libp2p and go-libp2p write it
  varint::encode(payload.size(), unsigned_layout);
  append(unsigned_layout, payload);
  EXPECT_EQ(SignedEnvelope::signing_bytes(kPeerRecordDomain, PeerRecord::payload_type(), payload), unsigned_layout);

  auto sig = kp.sign(unsigned_layout);
  // Envelope: 0a PublicKey{08 01 12 20 key}, 12 type, 1a payload, 2a signature.
  base::Bytes want;
  base::Bytes key{0x08, 0x01, 0x12, 0x20};
  append(key, kp.public_key().data());
  append_len(want, 0x0a, key);
  append_len(want, 0x12, base::Bytes{0x03, 0x01});
  append_len(want, 0x1a, payload);
  append_len(want, 0x2a, base::Bytes(sig.begin(), sig.end()));
  EXPECT_EQ(base::to_hex(env), base::to_hex(want));

  auto back = PeerRecord::open(env);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->peer_id, rec.peer_id);
  EXPECT_EQ(back->seq, rec.seq);
  EXPECT_EQ(back->addresses, rec.addresses);
}

TEST(PeerRecord, OpenRefusesWhatThePeerDidNotSign) {
  Keypair kp = fixed_key(1);
  Keypair other = fixed_key(2);
  PeerRecord rec = record_of(kp, 5);
  auto tampered = [&] {
    auto env = *SignedEnvelope::decode(rec.seal(kp));
    env.payload = PeerRecord{rec.peer_id, 6, rec.addresses}.encode();
    return env.encode();
  };
  struct Case {
    const char* name;
    base::Bytes envelope;
    p2p::Errc kind;
  };
  const Case cases[] = {
      {"another peer's key", rec.seal(other), p2p::Errc::peer_id_mismatch},
      {"payload changed after signing", tampered(), p2p::Errc::invalid_signature},
      {"other domain", SignedEnvelope::seal(kp, "libp2p-routing-state", PeerRecord::payload_type(), rec.encode()).encode(),
       p2p::Errc::invalid_signature},
      {"other payload type", SignedEnvelope::seal(kp, kPeerRecordDomain, base::Bytes{0x01}, rec.encode()).encode(),
       p2p::Errc::wrong_payload_type},
      {"not a record", SignedEnvelope::seal(kp, kPeerRecordDomain, PeerRecord::payload_type(), base::Bytes{0xff}).encode(),
       p2p::Errc::malformed},
      {"empty", {}, p2p::Errc::malformed},
      {"truncated", [&] { auto e = rec.seal(kp); e.resize(e.size() - 3); return e; }(), p2p::Errc::malformed},
      {"oversized", base::Bytes(kMaxEnvelopeSize + 1, 0), p2p::Errc::malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = PeerRecord::open(c.envelope);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().to_string();
  }
}

TEST(PeerRecord, UnknownFieldsAndAddressesAreSkipped) {
  Keypair kp = fixed_key(3);
  PeerRecord rec = record_of(kp, 9);
  base::Bytes payload = rec.encode();
  // A later field the schema may grow, and an address of a protocol we do not know.
  append_len(payload, 0x22, base::as_bytes("future"));
  base::Bytes info;
  append_len(info, 0x0a, base::Bytes{0xff, 0xff, 0x03, 0x01});
  append_len(payload, 0x1a, info);
  auto env = SignedEnvelope::seal(kp, kPeerRecordDomain, PeerRecord::payload_type(), payload).encode();
  auto back = PeerRecord::open(env);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->addresses, rec.addresses);
}

// Varints as protobuf writes them, and the ones past 64 bits it never
// writes: a reader that drops the excess bits would take a length or a
// sequence number that the peer's bytes do not say.
TEST(PeerRecord, VarintsPast64BitsAreRefused) {
  Keypair kp = fixed_key(4);
  PeerRecord rec = record_of(kp, 9);
  auto record_with_seq = [&](std::string_view seq_hex) {
    base::Bytes payload;
    append_len(payload, 0x0a, rec.peer_id.to_bytes());
    payload.push_back(0x10);
    append(payload, *base::from_hex(seq_hex));
    return payload;
  };
  const struct {
    const char* name;
    std::string seq_hex;
    std::optional<uint64_t> seq;  // nullopt: refused
  } records[] = {
      {"shortest", "09", 9},
      {"not minimal", "8900", 9},
      {"all 64 bits, in ten bytes", "ffffffffffffffffff01", UINT64_MAX},
      {"tenth byte past bit 63", "ffffffffffffffffff7f", std::nullopt},
      {"tenth byte past bit 63, low bits 9", "89808080808080808002", std::nullopt},
      {"eleven bytes", "8980808080808080808000", std::nullopt},
  };
  for (const auto& c : records) {
    SCOPED_TRACE(c.name);
    auto back = PeerRecord::decode(record_with_seq(c.seq_hex));
    EXPECT_EQ(back ? std::optional<uint64_t>(back->seq) : std::nullopt, c.seq);
    if (!back) {
      EXPECT_EQ(back.error().kind(), p2p::Errc::malformed);
    }
  }

  // An envelope whose payload type length, 2, is written in ten bytes that
  // carry more than 64 bits: refused, signature or not.
  base::Bytes env = rec.seal(kp);
  auto decoded = *SignedEnvelope::decode(env);
  base::Bytes forged;
  append_len(forged, 0x0a, decoded.public_key.to_protobuf());
  forged.push_back(0x12);
  append(forged, *base::from_hex("8280808080808080807e"));
  append(forged, decoded.payload_type);
  append_len(forged, 0x1a, decoded.payload);
  append_len(forged, 0x2a, decoded.signature);
  auto e = SignedEnvelope::decode(forged);
  EXPECT_FALSE(e.has_value()) << "read payload type " << base::to_hex(e->payload_type);
  if (!e) {
    EXPECT_EQ(e.error().kind(), p2p::Errc::malformed);
  }
  auto opened = PeerRecord::open(forged);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), p2p::Errc::malformed);
}

}  // namespace
}  // namespace p2p
