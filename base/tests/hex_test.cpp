/*
 * Pins the hex codec: output is lowercase, input may mix cases or be empty, and malformed text
 * yields no value.
 */
#include "base/hex.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Hex, RoundTripAndCase) {
  base::Bytes b = {0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(base::to_hex(b), "007fabff");
  EXPECT_EQ(base::from_hex("007FabFF"), b);
  EXPECT_EQ(base::from_hex(""), base::Bytes{});
}

TEST(Hex, RefusesOddLengthAndNonDigits) {
  for (const char* bad : {"0", "abc", "zz", "0g", " 00", "0x00"}) {
    EXPECT_FALSE(base::from_hex(bad).has_value()) << bad;
  }
}

}  // namespace
