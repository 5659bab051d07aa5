#include "solana/compact_u16.hpp"
#include "solana/error.hpp"

#include <gtest/gtest.h>

namespace {

base::Bytes hex(std::string_view s) { return *base::from_hex(s); }

TEST(CompactU16, EncodesAndDecodes) {
  struct Case {
    uint16_t value;
    const char* hex;
  } cases[] = {
      {0, "00"},       {1, "01"},         {0x7f, "7f"},      {0x80, "8001"},     {0xff, "ff01"},
      {0x100, "8002"}, {0x3fff, "ff7f"},  {0x4000, "808001"}, {0xc000, "808003"}, {0xffff, "ffff03"},
  };
  for (const auto& c : cases) {
    base::Bytes out;
    solana::compact_u16::append(out, c.value);
    EXPECT_EQ(base::to_hex(out), c.hex) << c.value;
    EXPECT_EQ(solana::compact_u16::encoded_size(c.value), out.size()) << c.value;
    out.push_back(0xaa);  // what follows is not consumed
    auto d = solana::compact_u16::decode(out);
    ASSERT_TRUE(d) << c.hex;
    EXPECT_EQ(d->value, c.value);
    EXPECT_EQ(d->size, out.size() - 1);
  }
}

TEST(CompactU16, RefusesEverythingButTheShortestForm) {
  for (const char* bad : {
           "",          // nothing
           "80",        // continuation with nothing after
           "ff80",      // two continuations, then the end
           "8000",      // 0 written in two bytes
           "ff00",      // 127 written in two bytes
           "808000",    // 0 in three bytes
           "ffff04",    // 0x10000: above 65535
           "ffff7f",    // far above
           "80808001",  // four bytes
           "ffff83",    // a continuation bit on the third byte
       }) {
    auto d = solana::compact_u16::decode(hex(bad));
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error().kind(), solana::Errc::malformed) << bad;
  }
}

}  // namespace
