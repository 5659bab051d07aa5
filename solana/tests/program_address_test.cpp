/*
 * Tests how program addresses are derived from seeds and how Ed25519 keys sign, verify and load.
 * The address tests play the bump search against direct creation: what the search finds must be
 * creatable with its bump appended, and a bump the search passed over must be refused. The keypair
 * tests work from fixed vectors and from small corruptions of them. The tests share no state and
 * can run in any order.
 */
#include "solana/program_address.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "solana/error.hpp"
#include "solana/keypair.hpp"
#include "solana/programs.hpp"

namespace solana {
namespace {

TEST(ProgramAddress, FoundAddressIsCreatedWithItsBump) {
  std::vector<base::ByteView> seeds = {base::as_bytes("agent"), kTokenProgram.view()};
  auto found = find_program_address(seeds, kAssociatedTokenProgram);
  ASSERT_TRUE(found);
  // The bump needs its own variable because the view pushed next points at it and is read by
  // create_program_address.
  uint8_t bump = found->bump;
  seeds.push_back(base::ByteView(&bump, 1));
  auto created = create_program_address(seeds, kAssociatedTokenProgram);
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, found->address);
  // Another program, another address.
  auto other = find_program_address(std::span(seeds).first(2), kTokenProgram);
  // first(2) leaves the bump out again, so both searches had the same two seeds and differ only in
  // the program.
  ASSERT_TRUE(other);
  EXPECT_NE(other->address, found->address);
}

TEST(ProgramAddress, RefusesSeedsBeyondTheLimits) {
  // One byte over the 32-byte limit for a seed, and exactly at it.
  base::Bytes long_seed(33, 1), max_seed(32, 1);
  std::vector<base::ByteView> fifteen(15, base::as_bytes("s")), sixteen(16, base::as_bytes("s")),
      seventeen(17, base::as_bytes("s"));
  struct Case {
    const char* name;
    std::vector<base::ByteView> seeds;
    bool find_ok, create_ok;
  } cases[] = {
      {"32-byte seed", {max_seed}, true, true},
      {"33-byte seed", {long_seed}, false, false},
      {"15 seeds", fifteen, true, true},
      // The search adds the bump as the sixteenth.
      {"16 seeds", sixteen, false, true},
      {"17 seeds", seventeen, false, false},
  };
  for (const auto& c : cases) {
    auto found = find_program_address(c.seeds, kTokenProgram);
    EXPECT_EQ(found.has_value(), c.find_ok) << c.name;
    if (!found) {
      EXPECT_EQ(found.error().kind(), solana::Errc::invalid_seeds) << c.name;
    }
    auto created = create_program_address(c.seeds, kTokenProgram);
    if (c.create_ok) {
      // Valid seeds: either an address or, for a hash on the curve, "on_curve".
      if (!created) {
        EXPECT_EQ(created.error().kind(), solana::Errc::on_curve) << c.name;
      }
    } else {
      ASSERT_FALSE(created) << c.name;
      EXPECT_EQ(created.error().kind(), solana::Errc::invalid_seeds) << c.name;
    }
  }
}

TEST(ProgramAddress, CreateRefusesAnAddressOnTheCurve) {
  // Bumps above the one found gave addresses on the curve; the search skipped them.
  std::vector<base::ByteView> seeds = {base::as_bytes("root_config")};
  auto program = PublicKey::from_literal("8oo4J9tBB3Hna1jRQ3rWvJjojqM5DYTDJo5cejUuJy3C");
  auto found = find_program_address(seeds, program);
  ASSERT_TRUE(found);
  // Were 255 the bump found, creating with 255 below would succeed and show nothing about refusal.
  ASSERT_LT(found->bump, 255);  // golden vectors: 252
  uint8_t bump = 255;
  seeds.push_back(base::ByteView(&bump, 1));
  auto created = create_program_address(seeds, program);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), solana::Errc::on_curve);
}

TEST(Keypair, Rfc8032AndTheWalletForm) {
  auto seed_bytes = *base::from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  Keypair::Seed seed;
  std::copy(seed_bytes.begin(), seed_bytes.end(), seed.begin());
  Keypair kp = Keypair::from_seed(seed);
  EXPECT_EQ(base::to_hex(kp.public_key().view()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  Signature sig = kp.sign({});
  EXPECT_EQ(base::to_hex(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bb"
            "e24655141438e7a100b");
  EXPECT_TRUE(verify(kp.public_key(), {}, sig));
  // One flipped bit in the signature must be enough to fail verification.
  sig[0] ^= 1;
  EXPECT_FALSE(verify(kp.public_key(), {}, sig));

  // The wallet form is 64 bytes: the seed followed by its public key.
  base::Bytes wallet = seed_bytes;
  wallet.insert(wallet.end(), kp.public_key().bytes().begin(), kp.public_key().bytes().end());
  auto back = Keypair::from_secret_key(wallet);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->public_key(), kp.public_key());
  // This flips a bit in the public key half, which then no longer belongs to the seed. The bare
  // seed, tried further down, lacks that half and is refused too.
  wallet.back() ^= 1;
  auto mismatch = Keypair::from_secret_key(wallet);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), solana::Errc::invalid_key);
  EXPECT_FALSE(Keypair::from_secret_key(seed_bytes));

  EXPECT_NE(Keypair::generate().public_key(), Keypair::generate().public_key());
}

// The identity point as key, R the identity and S = 0: the RFC 8032 equation
// holds for every message, and the strict check still refuses it.
TEST(Keypair, SmallOrderKeyRefused) {
  // A point is encoded as y in little-endian order with the sign of x in the top bit, so 01
  // followed by zeros means y = 1, x = 0. The first half of sig is R and gets the same point; the
  // second half, S, stays 0.
  PublicKey::Bytes identity_point{};
  identity_point[0] = 1;
  Signature sig{};
  sig[0] = 1;
  const base::Bytes message{'t', 'x'};
  EXPECT_FALSE(verify(PublicKey(identity_point), message, sig));
}

}  // namespace
}  // namespace solana
