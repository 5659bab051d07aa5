/*
 * Pins the encoded bytes of a negotiation payload: a 16-byte little-endian amount, then a JSON
 * object as compact text with its keys in byte order.
 */
#include "protocol/negotiation_payload.hpp"

#include <gtest/gtest.h>

#include <string>

namespace protocol {
namespace {

// The default offset skips the amount and leaves the JSON text.
std::string text_of(const base::Bytes& b, size_t from = 16) {
  return std::string(b.begin() + static_cast<long>(from), b.end());
}

// The low byte comes first, so 0x0102030405060708 starts with 08 07 06; a uint64_t leaves the
// upper eight bytes zero.
TEST(NegotiationPayload, AmountBytes) {
  const struct {
    uint64_t amount;
    std::string hex;
  } cases[] = {
      {0, "00000000000000000000000000000000"},
      {1, "01000000000000000000000000000000"},
      {0x0102030405060708ull, "08070605040302010000000000000000"},
      {18446744073709551615ull, "ffffffffffffffff0000000000000000"},
  };
  for (const auto& c : cases) {
    const base::Bytes p = NegotiationPayload{c.amount, nlohmann::json::object()}.encode();
    EXPECT_EQ(base::to_hex({p.data(), 16}), c.hex);
    EXPECT_EQ(text_of(p), "{}");
  }
}

TEST(NegotiationPayload, StringEscapes) {
  nlohmann::json t = nlohmann::json::object();
  // The zero byte is added as a char, because a literal converted to std::string stops at its
  // first zero.
  t["message"] = std::string("q\" b\\ t\t \xC3\xA9 esc\x1B nul") + '\0' + " \b\f\n\r / \x7F \x01";
  const std::string expected = "{\"message\":\"q\\\" b\\\\ t\\t \xC3\xA9 esc\\u001b nul\\u0000 \\b\\f\\n\\r / \x7F \\u0001\"}";
  EXPECT_EQ(text_of(NegotiationPayload{0, t}.encode()), expected);
}

TEST(NegotiationPayload, KeysSortedByByteWhateverTheInsertOrder) {
  nlohmann::json t = nlohmann::json::object();
  t["z"] = 1;
  t["\xC3\xA9"] = 2;  // above every ASCII key
  t["A"] = 3;
  t["a"] = 4;
  EXPECT_EQ(text_of(NegotiationPayload{0, t}.encode()), "{\"A\":3,\"a\":4,\"z\":1,\"\xC3\xA9\":2}");
}

}  // namespace
}  // namespace protocol
