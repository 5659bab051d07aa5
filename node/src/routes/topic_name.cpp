/*
 * Holds two separate rules for topic names: the slug check admits only certain kinds of
 * characters, while the name a stream follows is trimmed and then refused just for its length, a
 * slash or a double dot.
 */
#include "routes/topic_name.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "routes/unicode_text.hpp"

namespace api {
namespace {

constexpr size_t kMaxTopicBytes = 128;

bool slug_char(UChar32 c) {
  if (c == '-' || c == ':' || c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

bool is_valid_topic_slug(std::string_view slug) {
  if (slug.empty() || slug.size() > kMaxTopicBytes) return false;
  const auto* s = reinterpret_cast<const uint8_t*>(slug.data());
  const auto length = static_cast<int32_t>(slug.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0 || !slug_char(c)) return false;  // c < 0: not UTF-8
  }
  return true;
}

std::optional<std::string> topic_name_in_force(std::string_view topic) {
  // Trimming comes first, so the length limit counts what is left: 130 bytes that begin with two
  // spaces leave 128 and pass.
  const std::string_view name = trim_white_space(topic);
  if (name.empty() || name.size() > kMaxTopicBytes) return std::nullopt;
  if (name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(name);
}

}  // namespace api
