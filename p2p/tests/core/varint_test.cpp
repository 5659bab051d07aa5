// Unsigned varints: the codec under every length prefix, multihash and address.
#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "p2p/error.hpp"
#include "p2p/varint.hpp"

namespace {

base::Bytes unhex(std::string_view s) { return *base::from_hex(s); }

// The values straddle the points where a byte is added: 127 fits in one, 128 needs two, and 16384
// = 2^14 needs three. The maximum fills nine bytes of seven bits, 63 bits in all.
TEST(Varint, EncodesAndDecodes) {
  struct Case {
    uint64_t value;
    const char* hex;
  } cases[] = {
      {0, "00"},         {1, "01"},           {127, "7f"},
      {128, "8001"},     {255, "ff01"},       {300, "ac02"},
      {421, "a503"},     {16384, "808001"},   {p2p::varint::kMaxValue, "ffffffffffffffff7f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::to_hex(p2p::varint::encode(c.value)), c.hex);
    EXPECT_EQ(p2p::varint::encoded_size(c.value), std::string_view(c.hex).size() / 2);
    auto bytes = unhex(c.hex);
    bytes.push_back(0xaa);  // what follows the varint is not consumed
    auto d = p2p::varint::decode(bytes);
    ASSERT_TRUE(d) << c.hex;
    EXPECT_EQ(d->value, c.value);
    EXPECT_EQ(d->size, bytes.size() - 1);
  }
}

// Running out of input after a continuation bit is truncated, but nine bytes that all ask for more
// are already too_large, even if nothing follows. A final zero byte adds no value, so 8000 is
// overlong: 0 fits in one byte.
TEST(Varint, RefusesWhatMultiformatsForbids) {
  struct Case {
    const char* hex;
    p2p::Errc kind;
  } cases[] = {
      {"", p2p::Errc::truncated},
      {"80", p2p::Errc::truncated},
      {"ffff", p2p::Errc::truncated},
      {"8000", p2p::Errc::overlong},
      {"ff8000", p2p::Errc::overlong},
      {"ffffffffffffffff80", p2p::Errc::too_large},
      {"ffffffffffffffffff01", p2p::Errc::too_large},
      {"80808080808080808001", p2p::Errc::too_large},
  };
  for (const auto& c : cases) {
    auto d = p2p::varint::decode(unhex(c.hex));
    ASSERT_FALSE(d) << c.hex;
    EXPECT_EQ(d.error().kind(), c.kind) << c.hex;
  }
}

}  // namespace
