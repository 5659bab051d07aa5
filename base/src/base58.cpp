/*
 * Converts by long multiplication: each input symbol multiplies the number so far by the source
 * base and adds itself, in a buffer kept least significant first. Leading zeros are counted apart
 * because a number cannot hold them, and the buffer is emitted in reverse. Time grows with the
 * square of the input length.
 */
#include "base/base58.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

namespace base::base58 {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<int8_t, 256> make_index() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kIndex = make_index();

}  // namespace

std::string encode(base::ByteView bytes) {
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // log(256) / log(58) < 1.38: enough base-58 digits for the rest.
  std::vector<uint8_t> digits((bytes.size() - zeros) * 138 / 100 + 1, 0);
  size_t used = 0;  // digits in use, least significant first
  for (size_t i = zeros; i < bytes.size(); ++i) {
    uint32_t carry = bytes[i];
    size_t j = 0;
    // Running on while a carry remains lets the number grow by a digit. For bytes 01 00, the
    // second step turns digit 1 into 256 = 4 * 58 + 24, giving "5R".
    for (; j < used || carry != 0; ++j) {
      carry += static_cast<uint32_t>(digits[j]) << 8;
      digits[j] = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    used = j;
  }
  std::string out(zeros, '1');
  out.reserve(zeros + used);
  for (size_t j = used; j-- > 0;) out.push_back(kAlphabet[digits[j]]);
  return out;
}

base::Result<base::Bytes> decode(std::string_view text) {
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // log(58) / log(256) < 0.74.
  base::Bytes value((text.size() - ones) * 74 / 100 + 1, 0);
  size_t used = 0;  // bytes in use, least significant first
  for (size_t i = ones; i < text.size(); ++i) {
    // The cast keeps a char of 0x80 or above from indexing before the table where char is signed.
    int8_t digit = kIndex[static_cast<uint8_t>(text[i])];
    if (digit < 0) return base::fail(fmt::format("invalid base58 character '{}'", text[i]));
    uint32_t carry = static_cast<uint32_t>(digit);
    size_t j = 0;
    for (; j < used || carry != 0; ++j) {
      carry += static_cast<uint32_t>(value[j]) * 58;
      value[j] = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    used = j;
  }
  base::Bytes out(ones, 0);
  out.reserve(ones + used);
  for (size_t j = used; j-- > 0;) out.push_back(value[j]);
  return out;
}

}  // namespace base::base58
