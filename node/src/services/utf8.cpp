/*
 * Walks the bytes with ICU's U8_NEXT, which decodes one code point, moves i past it and makes c
 * negative for an ill-formed sequence.
 */
#include "services/utf8.hpp"

#include <unicode/utf8.h>

#include <cstdint>

namespace services {

bool is_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int64_t>(bytes.size());
  std::int64_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int64_t>(bytes.size());
  std::string out;
  // Only a first guess: one bad byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::int64_t i = 0;
  while (i < length) {
    const std::int64_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out += "\uFFFD";
    } else {
      // Copies the source bytes unchanged, two of them for "é".
      out.append(bytes.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

}  // namespace services
