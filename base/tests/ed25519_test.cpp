#include "base/ed25519.hpp"

#include "base/testing/ed25519_vectors.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace base::ed25519 {
namespace {

template <size_t N>
std::array<uint8_t, N> array_of(std::string_view hex) {
  auto bytes = base::from_hex(hex);
  std::array<uint8_t, N> out{};
  if (bytes && bytes->size() == N) std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// The three verifications side by side, so that every case states all three.
struct Verdicts {
  bool strict, rfc8032, ordinary;
  bool operator==(const Verdicts&) const = default;
};
Verdicts verdicts(const PublicKey& key, base::ByteView msg, const Signature& sig) {
  return {verify_strict(key, msg, sig), verify_rfc8032(key, msg, sig), verify(key, msg, sig)};
}
constexpr Verdicts kAllAccept{true, true, true};
constexpr Verdicts kAllRefuse{false, false, false};

// RFC 8032 section 7.1, tests 1 to 3: seed, public key, message, signature.
TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& c : base::testing::kRfc8032Vectors) {
    SCOPED_TRACE(c.seed);
    const auto seed = array_of<kSeedSize>(c.seed);
    const auto msg = *base::from_hex(c.msg);
    EXPECT_EQ(base::to_hex(public_key_from_seed(seed)), c.pub);
    const auto key = SigningKey::from_seed(seed);
    EXPECT_EQ(base::to_hex(key.public_key()), c.pub);
    EXPECT_EQ(key.seed(), seed);
    const auto sig = key.sign(msg);
    EXPECT_EQ(base::to_hex(sig), c.sig);
    EXPECT_EQ(verdicts(key.public_key(), msg, sig), kAllAccept);

    // Any one bit of the signature, the message or the key flipped is refused.
    for (size_t bit : {0u, 255u, 256u, 511u}) {
      auto bad = sig;
      bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      EXPECT_EQ(verdicts(key.public_key(), msg, bad), kAllRefuse) << "signature bit " << bit;
    }
    auto longer = msg;
    longer.push_back(0);
    EXPECT_EQ(verdicts(key.public_key(), longer, sig), kAllRefuse) << "message one byte longer";
    auto other_key = key.public_key();
    other_key[5] ^= 0x10;
    EXPECT_EQ(verdicts(other_key, msg, sig), kAllRefuse) << "public key bit flipped";
  }
}

// Where the strict and the ordinary verification part: each library keeps the
// rule its peers judge by, so the difference must stay exactly this.
TEST(Ed25519, StrictAndOrdinaryRules) {
  const base::Bytes msg{'h', 'e', 'l', 'l', 'o'};
  const auto key = SigningKey::from_seed(Seed{7});
  const auto honest = key.sign(msg);

  // S + L, the group order added to S: the same point equation holds, so a
  // verifier that reduced S would take it; RFC 8032 requires S < L, and a
  // signature is never malleable this way.
  auto malleated = honest;
  const auto order = array_of<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    unsigned sum = malleated[32 + i] + order[i] + carry;
    malleated[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }

  // The identity point as public key with an order-1 signature: only the
  // strict check refuses it.
  const PublicKey identity_point = base::testing::kIdentityPointKey;
  const Signature small_order = base::testing::kIdentityPointSignature;

  struct Case {
    const char* name;
    PublicKey key;
    Signature sig;
    Verdicts want;
  } cases[] = {
      {"honest", key.public_key(), honest, kAllAccept},
      {"S plus the group order", key.public_key(), malleated, kAllRefuse},
      {"S all ones", key.public_key(),
       [&] {
         auto s = honest;
         std::fill(s.begin() + 32, s.end(), 0xff);
         return s;
       }(),
       kAllRefuse},
      {"small-order key and R", identity_point, small_order, {false, true, true}},
      {"all-zero signature", key.public_key(), Signature{}, kAllRefuse},
  };
  for (const auto& c : cases) EXPECT_EQ(verdicts(c.key, msg, c.sig), c.want) << c.name;
}

TEST(Ed25519, GeneratedKeysDifferAndSign) {
  const auto a = SigningKey::generate();
  const auto b = SigningKey::generate();
  EXPECT_NE(a.public_key(), b.public_key());
  EXPECT_EQ(public_key_from_seed(a.seed()), a.public_key());
  const base::Bytes msg{1, 2, 3};
  EXPECT_TRUE(verify_strict(a.public_key(), msg, a.sign(msg)));
  EXPECT_FALSE(verify_strict(b.public_key(), msg, a.sign(msg)));
}

}  // namespace
}  // namespace base::ed25519
