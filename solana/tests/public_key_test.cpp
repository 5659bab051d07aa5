#include "solana/public_key.hpp"
#include "solana/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PublicKey, Base58RoundTrip) {
  struct Case {
    const char* text;
    const char* hex;
  } cases[] = {
      {"11111111111111111111111111111111", "0000000000000000000000000000000000000000000000000000000000000000"},
      {"TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA",
       "06ddf6e1d765a193d9cbe146ceeb79ac1cb485ed5f5b37913a8cf5857eff00a9"},
      {"ATokenGPvbdGVxr1b2hvZbsiqW5xWH25efTNsLJA8knL",
       "8c97258f4e2489f1bb3d1029148e0d830b5a1399daff1084048e7bd8dbe9f859"},
      {"JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFG",
       "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
  };
  for (const auto& c : cases) {
    auto key = solana::PublicKey::from_base58(c.text);
    ASSERT_TRUE(key) << c.text << ": " << key.error().to_string();
    EXPECT_EQ(base::to_hex(key->view()), c.hex);
    EXPECT_EQ(key->to_base58(), c.text);
  }
}

TEST(PublicKey, RefusesAnythingButThirtyTwoBytes) {
  const std::string too_long(45, '2');
  for (const char* bad : {
           "",                                               // empty
           "1111111111111111111111111111111",                // 31 zero bytes
           "111111111111111111111111111111111",              // 33 zero bytes
           "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5D",    // 31 bytes of text
           "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA1",  // one digit more: 33 bytes
           "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5D0",   // '0' is not base58
           " TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA",  // no whitespace is skipped
           too_long.c_str(),
       }) {
    auto key = solana::PublicKey::from_base58(bad);
    ASSERT_FALSE(key) << bad;
    EXPECT_EQ(key.error().kind(), solana::Errc::invalid_key) << bad;
  }
  EXPECT_FALSE(solana::PublicKey::from_bytes(base::Bytes(31, 1)));
  EXPECT_FALSE(solana::PublicKey::from_bytes(base::Bytes(33, 1)));
  EXPECT_TRUE(solana::PublicKey::from_bytes(base::Bytes(32, 1)));
}

TEST(PublicKey, OnCurve) {
  struct Case {
    const char* hex;
    bool on_curve;
  } cases[] = {
      // The Ed25519 base point (y = 4/5).
      {"5866666666666666666666666666666666666666666666666666666666666666", true},
      // RFC 8032 test 1 public key.
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true},
      // y = 1 and y = -1: x = 0, the identity and the point of order two.
      {"0100000000000000000000000000000000000000000000000000000000000000", true},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
      // y = 0 gives x^2 = -1, a square modulo p: (sqrt(-1), 0) has order four.
      {"0000000000000000000000000000000000000000000000000000000000000000", true},
      // y = 2: x^2 = 3 / (4d + 1) is not a square.
      {"0200000000000000000000000000000000000000000000000000000000000000", false},
  };
  for (const auto& c : cases) {
    auto key = solana::PublicKey::from_bytes(*base::from_hex(c.hex));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->is_on_curve(), c.on_curve) << c.hex;
  }
}

}  // namespace
