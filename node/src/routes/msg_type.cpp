#include "routes/msg_type.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <string>
#include <utility>

#include "base/text.hpp"

namespace api {
namespace {

constexpr std::array<std::pair<std::string_view, uint16_t>, 13> kNames{{
    {"ADVERTISE", 1},
    {"DISCOVER", 2},
    {"PROPOSE", 3},
    {"COUNTER", 4},
    {"ACCEPT", 5},
    {"REJECT", 6},
    {"DELIVER", 7},
    {"NOTARIZE_BID", 8},
    {"NOTARIZE_ASSIGN", 9},
    {"VERDICT", 10},
    {"FEEDBACK", 11},
    {"DISPUTE", 12},
    {"BROADCAST", 14},
}};

// No accepted name is longer than this; an ASCII name above it cannot match.
constexpr size_t kLongestName = 15;

std::string upper_case(std::string_view name) {
  bool ascii = true;
  for (unsigned char c : name) ascii = ascii && c < 0x80;
  if (ascii) return base::ascii_upper(name);
  // Full (not simple) mapping in the root locale: "ſ" gives "S", "ﬆ" gives
  // "ST". Bytes that are not UTF-8 turn into U+FFFD and match nothing.
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  text.toUpper(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

uint16_t parse_msg_type(std::string_view name) {
  // Upper-casing gives every character at least one character, and a
  // character is at most four UTF-8 bytes, so longer input cannot match and
  // is refused without converting it.
  if (name.size() > kLongestName * 4) return 0;
  const std::string upper = upper_case(name);
  for (const auto& [text, code] : kNames) {
    if (upper == text) return code;
  }
  return 0;
}

bool is_gossip_send_type(uint16_t code) {
  return code == 1 || code == 2 || code == 8 || code == 11 || code == 14;
}

}  // namespace api
