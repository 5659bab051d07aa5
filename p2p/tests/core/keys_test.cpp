// Keys and peer ids against RFC 8032 and the libp2p peer-id test vectors.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <unordered_set>

#include "base/hex.hpp"
#include "base/testing/ed25519_vectors.hpp"
#include "base/text.hpp"
#include "p2p/error.hpp"
#include "p2p/keys.hpp"
#include "p2p/peer_id.hpp"

namespace {

base::Bytes hex(std::string_view s) { return *base::from_hex(s); }

// The copy runs by the input's length, not the seed's, so h must hold exactly 64 hex digits, 32
// bytes.
p2p::ed25519::Seed seed_of(std::string_view h) {
  auto b = hex(h);
  p2p::ed25519::Seed s;
  std::copy(b.begin(), b.end(), s.begin());
  return s;
}

// Ed25519 signing is deterministic: one seed and message give one signature, which can be compared
// byte for byte with the published one.
TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& c : base::testing::kRfc8032Vectors) {
    auto key = p2p::ed25519::SigningKey::from_seed(seed_of(c.seed));
    EXPECT_EQ(base::to_hex(key.public_key()), c.pub);
    EXPECT_EQ(base::to_hex(key.seed()), c.seed);
    auto sig = key.sign(hex(c.msg));
    EXPECT_EQ(base::to_hex(sig), c.sig);
    EXPECT_TRUE(p2p::ed25519::verify(key.public_key(), hex(c.msg), sig));
    sig[10] ^= 1;
    EXPECT_FALSE(p2p::ed25519::verify(key.public_key(), hex(c.msg), sig));
    EXPECT_FALSE(p2p::ed25519::verify(key.public_key(), hex(c.msg), base::ByteView(sig).first(63)));
  }
}

TEST(PeerId, OfRfc8032Seed) {
  auto kp = p2p::Keypair::from_seed(seed_of("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  auto id = p2p::PeerId::from_public_key(kp.public_key());
  EXPECT_EQ(id.to_string(), "12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV");
  // An Ed25519 peer id carries the whole encoded key, so the key can be read back from the id; a
  // hashed id has none to give.
  auto key = id.public_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(base::to_hex(*key->as_ed25519()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_TRUE(id.matches(kp.public_key()));
  EXPECT_FALSE(id.matches(p2p::Keypair::generate().public_key()));
}

// The libp2p peer-id specification's test vectors.
TEST(Keys, SpecificationVectors) {
  // 08 01 is the type, Ed25519, and 12 40 announces 64 bytes: the 32-byte seed, then its public
  // key. Those last 32 bytes are the ones the public key's own encoding below ends with.
  auto kp = p2p::Keypair::from_protobuf(
      hex("080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e"));
  ASSERT_TRUE(kp) << kp.error().to_string();
  EXPECT_EQ(base::to_hex(kp->public_key().to_protobuf()),
            "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e");
  EXPECT_EQ(base::to_hex(kp->to_protobuf()),
            "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e");

  struct Case {
    const char* protobuf;
    p2p::KeyType type;
    bool inline_id;
  } cases[] = {
      {"080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e", p2p::KeyType::ed25519, true},
      {"08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99", p2p::KeyType::secp256k1, true},
      {"0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004de3d300fa36ae0e8f5d530899d83abab44abf3161f162a4bc901d8e6ecda020e8b6d5f8da30525e71d6851510c098e5c47c646a597fb4dcec034e9f77c409e62",
       p2p::KeyType::ecdsa, false},
  };
  for (const auto& c : cases) {
    auto pk = p2p::PublicKey::from_protobuf(hex(c.protobuf));
    ASSERT_TRUE(pk) << c.protobuf << ": " << pk.error().to_string();
    EXPECT_EQ(pk->type(), c.type);
    EXPECT_EQ(base::to_hex(pk->to_protobuf()), c.protobuf);
    auto id = p2p::PeerId::from_public_key(*pk);
    EXPECT_EQ(id.public_key().has_value(), c.inline_id);
    // The first byte is the multihash code: 0x00 is identity, 0x12 is sha2-256. The Ed25519 and
    // secp256k1 encodings, 36 and 37 bytes, fit libp2p's 42-byte limit for inline keys; the
    // 95-byte ECDSA one is hashed.
    EXPECT_EQ(id.to_bytes()[0], c.inline_id ? 0x00 : 0x12);
    auto back = p2p::PeerId::parse(id.to_string());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, id);
    EXPECT_TRUE(id.matches(*pk));
  }
}

// A peer id is derived from the encoded key, so accepting a second encoding would give one key two
// ids. For example, 81 00 also reads as the varint 1, but takes two bytes where 01 is enough. In
// the last row the leading 04 marks an uncompressed point; a compressed one starts with 02 or 03.
TEST(Keys, OnlyTheDeterministicEncodingDecodes) {
  const char* bad[] = {
      "",
      "0801",                                                                           // no data field
      "12200000000000000000000000000000000000000000000000000000000000000000" "0801",  // fields swapped
      "0801122000000000000000000000000000000000000000000000000000000000000000" "1800",  // extra field
      "08011280200000000000000000000000000000000000000000000000000000000000000000",   // overlong length
      "0881001220" "0000000000000000000000000000000000000000000000000000000000000000",  // overlong type
      "0801121f00000000000000000000000000000000000000000000000000000000000000",     // 31-byte Ed25519
      "080112210000000000000000000000000000000000000000000000000000000000000000",     // trailing data
      "08051220" "0000000000000000000000000000000000000000000000000000000000000000",    // unknown type
      "0802122104" "7777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99",  // not compressed
  };
  for (const char* h : bad) {
    EXPECT_FALSE(p2p::PublicKey::from_protobuf(hex(h))) << h;
  }
}

TEST(Keys, PrivateKeyForms) {
  auto kp = p2p::Keypair::generate();
  auto seed = kp.signing_key().seed();
  auto pub = kp.signing_key().public_key();
  base::Bytes form32 = {0x08, 0x01, 0x12, 0x20};
  form32.insert(form32.end(), seed.begin(), seed.end());
  // Length 0x60 is 96: the seed, then the public key twice. The 32-byte form above holds the seed
  // alone, from which the public key is derived.
  base::Bytes form96 = {0x08, 0x01, 0x12, 0x60};
  form96.insert(form96.end(), seed.begin(), seed.end());
  form96.insert(form96.end(), pub.begin(), pub.end());
  form96.insert(form96.end(), pub.begin(), pub.end());
  for (const auto& form : {form32, form96, kp.to_protobuf()}) {
    auto back = p2p::Keypair::from_protobuf(form);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->public_key(), kp.public_key());
  }
  form96.back() ^= 1;  // second public copy differs
  EXPECT_FALSE(p2p::Keypair::from_protobuf(form96));
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Signs with SHA-256 through OpenSSL directly, as a remote peer might. The first EVP_DigestSign
// call has no buffer and only gives an upper bound on the length; the second writes the signature
// and sets len to its real size. DER-encoded ECDSA signatures vary in length, so without the
// resize stray zero bytes could follow.
base::Bytes openssl_sign(EVP_PKEY* key, base::ByteView msg) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
  size_t len = 0;
  EVP_DigestSign(md, nullptr, &len, msg.data(), msg.size());
  base::Bytes sig(len);
  EVP_DigestSign(md, sig.data(), &len, msg.data(), msg.size());
  sig.resize(len);
  EVP_MD_CTX_free(md);
  return sig;
}

// Gives the key as a DER SubjectPublicKeyInfo. With out null, i2d_PUBKEY allocates the buffer
// itself, so the bytes are copied and the buffer released with OPENSSL_free.
base::Bytes der_public(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  int len = i2d_PUBKEY(key, &out);
  base::Bytes b(out, out + len);
  OPENSSL_free(out);
  return b;
}

base::Bytes compressed_point(EVP_PKEY* key) {
  // Must come before the read: the default form is uncompressed, 65 bytes, and would not fit the
  // 33-byte buffer, which holds one prefix byte and the 32-byte x. The setting stays on the key
  // afterwards.
  EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "compressed");
  base::Bytes b(33);
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, b.data(), b.size(), &len);
  b.resize(len);
  return b;
}

// Writes the key protobuf by hand, with the data length as a varint. An RSA-2048 key's 294 bytes
// need two length bytes: 294 | 0x80 cut to a byte is a6, and 294 >> 7 is 2, giving a6 02. The 91
// bytes of a P-256 key need one, 5b.
base::Bytes key_message(p2p::KeyType type, const base::Bytes& data) {
  base::Bytes out = {0x08, static_cast<uint8_t>(type), 0x12};
  size_t n = data.size();
  while (n >= 0x80) {
    out.push_back(static_cast<uint8_t>(n | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Remote peers may sign with any libp2p key type; each verifies or names why not.
TEST(Keys, VerifiesEveryKeyType) {
  const base::Bytes msg = {'n', 'o', 'i', 's', 'e'};
  struct Case {
    p2p::KeyType type;
    Pkey key;
  };
  // Filled by push_back because a Case owns its key and cannot be copied out of an initializer
  // list.
  std::vector<Case> cases;
  // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, so a plain int literal would
  // be the wrong type.
  cases.push_back({p2p::KeyType::rsa, Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}))});
  cases.push_back({p2p::KeyType::ecdsa, Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"))});
  cases.push_back({p2p::KeyType::secp256k1, Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1"))});
  for (auto& c : cases) {
    ASSERT_TRUE(c.key);
    // secp256k1 keys travel as a compressed point, RSA and ECDSA keys as DER.
    base::Bytes data = c.type == p2p::KeyType::secp256k1 ? compressed_point(c.key.get()) : der_public(c.key.get());
    auto pk = p2p::PublicKey::from_protobuf(key_message(c.type, data));
    ASSERT_TRUE(pk) << p2p::to_string(c.type) << ": " << pk.error().to_string();
    auto sig = openssl_sign(c.key.get(), msg);
    EXPECT_TRUE(pk->verify(msg, sig)) << p2p::to_string(c.type);
    // Wherever this flip lands, in a DER header or in a number, verify must report
    // invalid_signature.
    sig[sig.size() / 2] ^= 1;
    auto bad = pk->verify(msg, sig);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), p2p::Errc::invalid_signature);
    auto id = p2p::PeerId::from_public_key(*pk);
    EXPECT_EQ(id.public_key().has_value(), c.type == p2p::KeyType::secp256k1);
  }
  // An ECDSA key in an RSA field, and DER garbage, are refused with a reason.
  auto wrong = p2p::PublicKey::from_protobuf(key_message(p2p::KeyType::rsa, der_public(cases[1].key.get())));
  // from_protobuf accepts RSA and ECDSA fields whose data is no such key, so the mismatch shows
  // only in verify. cases[1] is the P-256 key, so the push order above matters.
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(wrong->verify(msg, base::Bytes(64)));
  auto junk = p2p::PublicKey::from_protobuf(key_message(p2p::KeyType::ecdsa, {1, 2, 3}));
  ASSERT_TRUE(junk);
  EXPECT_EQ(junk->verify(msg, base::Bytes(64)).error().kind(), p2p::Errc::invalid_signature);
}

// A peer's Ed25519 key is checked strictly: the identity point as public key
// with R the identity and S = 0 satisfies the RFC 8032 equation for every
// message, and is still refused, so no peer id "signs" every record.
TEST(Keys, Ed25519SmallOrderKeyRefused) {
  const base::Bytes msg = {'r', 'e', 'c', 'o', 'r', 'd'};
  // A leading 1 and zeros after it encode the point x = 0, y = 1, the identity. R below is the
  // same point and S is zero, so S·B = R + k·A holds for any hash k.
  p2p::ed25519::PublicKey identity_point{};
  identity_point[0] = 1;
  p2p::ed25519::Signature sig{};
  sig[0] = 1;
  EXPECT_FALSE(p2p::ed25519::verify(identity_point, msg, sig));
  auto bad = p2p::PublicKey(identity_point).verify(msg, sig);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), p2p::Errc::invalid_signature);
}

TEST(PeerId, ParsesEveryTextForm) {
  auto legacy = p2p::PeerId::parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(legacy);
  auto cid = p2p::PeerId::parse("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  ASSERT_TRUE(cid) << cid.error().to_string();
  // The Qm text is bare base58 and the bafz text a base32 CID, both around one sha2-256 multihash,
  // so the ids are equal.
  EXPECT_EQ(*cid, *legacy);
  EXPECT_EQ(cid->to_cid_string(), "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  auto ed = p2p::PeerId::parse("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  ASSERT_TRUE(ed);
  auto ed_cid = p2p::PeerId::parse(ed->to_cid_string());
  ASSERT_TRUE(ed_cid);
  EXPECT_EQ(*ed_cid, *ed);
  // The upper-case text starts with B, the multibase prefix for upper-case base32, so it still
  // parses.
  EXPECT_EQ(*p2p::PeerId::parse(base::ascii_upper(ed->to_cid_string())), *ed);
}

TEST(PeerId, RefusesMalformedText) {
  const char* bad[] = {
      "",
      "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5S",    // one character short
      "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SAx",  // one too many
      "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5",          // short sha2-256 digest
      "12D3KooW0",                                               // outside the alphabet
      "1",
      "b",
      "bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi",  // a CIDv1 of another codec
      "zQmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N",             // a CIDv0 behind 'z'
  };
  for (const char* t : bad) EXPECT_FALSE(p2p::PeerId::parse(t)) << t;
}

TEST(PeerId, OrdersAndHashesByBytes) {
  auto a = p2p::PeerId::random();
  auto b = p2p::PeerId::random();
  ASSERT_NE(a, b);
  EXPECT_EQ(a < b, a.to_bytes() < b.to_bytes());
  // a is given twice and kept once, which needs hash and equality to agree.
  std::unordered_set<p2p::PeerId> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(fmt::format("{}", a), a.to_string());
}

}  // namespace
