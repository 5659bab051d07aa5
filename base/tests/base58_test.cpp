// base58btc: the codec of peer ids and Solana keys.
#include "base/base58.hpp"

#include <gtest/gtest.h>

#include "base/hex.hpp"

namespace {

base::Bytes hex(std::string_view s) { return *base::from_hex(s); }

TEST(Base58, KnownVectors) {
  struct Case {
    const char* hex;
    const char* text;
  } cases[] = {
      {"", ""},
      {"00", "1"},
      {"0000", "11"},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"572e4794", "3EFU7m"},
      {"10c8511e", "Rt5zm"},
      {"00000000000000000000", "1111111111"},
      {"0000287fb4cd", "11233QC4"},
      {"68656c6c6f20776f726c64", "StV1DL6CwTryKyV"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFG"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::base58::encode(hex(c.hex)), c.text) << c.hex;
    auto back = base::base58::decode(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(base::to_hex(*back), c.hex) << c.text;
  }
}

TEST(Base58, RejectsCharactersOutsideTheAlphabet) {
  for (const char* bad : {"0", "O", "I", "l", "1 1", "abc\n", "+", "\xff"}) {
    EXPECT_FALSE(base::base58::decode(bad)) << bad;
  }
}

}  // namespace
