/*
 * Pins UTF-8 checking and lossy decoding on the same kinds of input: sequences cut short,
 * over-long forms, surrogates and values past U+10FFFF. The first test asks only for a yes or no,
 * the second for the exact number of replacements.
 */
#include "base/utf8.hpp"

#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8, WellFormedAndNot) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // The limits are tested on both sides: f4 8f bf bf is the last code point, f4 90 80 80 the first
  // beyond it. The NUL case passes its length, since a plain literal would end at the NUL.
  const Case cases[] = {
      {"empty", "", true},
      {"ascii", "node-7", true},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", true},
      {"NUL is a character", std::string("a\0b", 3), true},
      {"lone continuation byte", "\x80", false},
      {"cut inside a character", "ab\xe2\x82", false},
      {"over-long slash", "\xc0\xaf", false},
      {"over-long three bytes", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", false},
      {"five-byte lead", "\xf8\x88\x80\x80\x80", false},
      {"continuation missing", "\xc3(", false},
  };
  for (const auto& c : cases) EXPECT_EQ(base::valid_utf8(c.text), c.valid) << c.name;
}

// One U+FFFD for each maximal ill-formed subpart, as browsers decode: a
// character cut short is one replacement, not one a byte.
TEST(Utf8, LossyReplacesEachIllFormedSubpart) {
  const std::string r = "\xef\xbf\xbd";
  // e2 82 is a valid start, so it becomes one replacement; a0 may not follow ed, so ed a0 80
  // becomes three. The literal "a\xff" "b" is split because b would otherwise be read as another
  // hex digit.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"a\xff" "b", "a" + r + "b"},
      {"\xff\xff", r + r},
      {"ab\xe2\x82", "ab" + r},
      {"\xe2\x82(", r + "("},
      {"\xf0\x9f\x98", r},
      {"\xc0\xaf", r + r},          // over-long: neither byte begins a character
      {"\xed\xa0\x80", r + r + r},  // a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},
      {"\x80x", r + "x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base::utf8_lossy(in), out) << base::debug_quote(in);
}

}  // namespace
