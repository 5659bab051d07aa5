/*
 * Maps three bytes to four characters and back, packing each group into the low 24 bits of an
 * integer, first byte highest. Encoding pads a short last group with "="; decoding takes the text
 * group by group and stops at the first fault, so no partial result is returned. Every decode
 * failure goes through one helper that attaches the module's error kind.
 */
#include "base/base64.hpp"

#include <fmt/format.h>

#include <array>

namespace base::base64 {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  // Stops at 64 because the array also holds the literal's closing NUL, which must stay invalid.
  // "=" stays -1 too.
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

std::unexpected<Error> invalid(std::string what) {
  return std::unexpected(Error(std::move(what)).with_kind(Errc::invalid_base64));
}

std::string_view name_of(Errc kind) {
  switch (kind) {
    case Errc::invalid_base64:
      return "invalid_base64";
  }
  return "unknown";
}

}  // namespace

std::error_code make_error_code(Errc kind) {
  // Static because an error_code keeps a pointer to its category, and categories compare by
  // address.
  static const KindCategory<Errc> category("base64", name_of);
  return {static_cast<int>(kind), category};
}

std::string encode(ByteView in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t{in[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Result<Bytes> decode(std::string_view text) {
  if (text.size() % 4 != 0) return invalid(fmt::format("length {} is not a multiple of 4", text.size()));
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Only the last group may carry padding; a "=" anywhere else is looked up in the table and
    // refused as an invalid character.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      int d;
      if (j >= 4 - pad) {
        d = 0;
      } else {
        d = kTable[static_cast<unsigned char>(c)];
        if (d < 0) return invalid(fmt::format("invalid character at offset {}", i + j));
      }
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    // With two pads, "QQ==" gives v = 0x410000 and the single byte 0x41; "QR==" gives 0x411000,
    // whose leftover bits the check below refuses.
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(v));
    // Non-canonical encodings (stray bits in the last digit) are refused.
    if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0)) {
      return invalid("trailing bits are not zero (not the canonical encoding)");
    }
  }
  return out;
}

}  // namespace base::base64
