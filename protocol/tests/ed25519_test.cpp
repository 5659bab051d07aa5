#include "protocol/ed25519.hpp"

#include <gtest/gtest.h>

#include "base/testing/ed25519_vectors.hpp"

namespace protocol::ed25519 {
namespace {

Seed seed_of(uint8_t b) {
  Seed s;
  s.fill(b);
  return s;
}

// RFC 8032 section 7.1, tests 1 to 3 (the first one the empty message).
TEST(Ed25519, Rfc8032Vector) {
  for (const auto& v : base::testing::kRfc8032Vectors) {
    SCOPED_TRACE(v.seed);
    auto seed = base::from_hex(v.seed);
    auto msg = base::from_hex(v.msg);
    ASSERT_TRUE(seed);
    ASSERT_TRUE(msg);
    Seed s;
    std::copy(seed->begin(), seed->end(), s.begin());
    auto key = SigningKey::from_seed(s);
    EXPECT_EQ(base::to_hex(key.public_key()), v.pub);
    auto sig = key.sign(*msg);
    EXPECT_EQ(base::to_hex(sig), v.sig);
    EXPECT_TRUE(verify(key.public_key(), *msg, sig));
    EXPECT_EQ(key.seed(), s);
  }
}

TEST(Ed25519, OrdinaryVerificationTable) {
  const base::Bytes msg{'h', 'e', 'l', 'l', 'o'};
  auto key = SigningKey::from_seed(seed_of(7));
  auto honest = key.sign(msg);
  auto flipped = honest;
  flipped[10] ^= 1;
  // S not below the group order L: refused by every verifier.
  auto big_s = honest;
  std::fill(big_s.begin() + 32, big_s.end(), 0xff);

  // The identity point as public key with an order-1 signature: small order
  // keys and R values are refused by a strict verifier (libsodium) but
  // satisfy the ordinary RFC 8032 equation, which is what the mesh checks.
  const PublicKey identity = base::testing::kIdentityPointKey;
  const Signature small_order = base::testing::kIdentityPointSignature;

  struct Case {
    const char* name;
    PublicKey key;
    Signature sig;
    bool libsodium, openssl, ordinary;
  } cases[] = {
      {"honest", key.public_key(), honest, true, true, true},
      {"flipped bit", key.public_key(), flipped, false, false, false},
      {"S above order", key.public_key(), big_s, false, false, false},
      {"small-order key", identity, small_order, false, true, true},
      {"other key", SigningKey::from_seed(seed_of(8)).public_key(), honest, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_libsodium(c.key, msg, c.sig), c.libsodium) << c.name;
    EXPECT_EQ(verify_openssl(c.key, msg, c.sig), c.openssl) << c.name;
    EXPECT_EQ(verify(c.key, msg, c.sig), c.ordinary) << c.name;
  }
}

TEST(Ed25519, GeneratedKeysDiffer) {
  EXPECT_NE(SigningKey::generate().public_key(), SigningKey::generate().public_key());
}

}  // namespace
}  // namespace protocol::ed25519
