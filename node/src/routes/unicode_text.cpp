/*
 * Scans UTF-8 text one code point at a time with ICU's macros, to trim it or to look for control
 * characters. The trimmed result is a view into the caller's bytes, so it must not outlive them.
 */
#include "routes/unicode_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace api {

std::string_view trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  // Text of white space alone has already moved begin to length, so this loop does not run and the
  // result is empty.
  while (end > begin) {
    int32_t prev = end;
    UChar32 c = 0;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

bool has_control_character(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    // Bytes that are not UTF-8 decode to c < 0 and are no character at all;
    // the JSON reader lets none through.
    if (c >= 0 && (c < 0x20 || (c >= 0x7f && c <= 0x9f))) return true;
  }
  return false;
}

}  // namespace api
