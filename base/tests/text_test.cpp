#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Text, AsciiCaseOnly) {
  EXPECT_EQ(base::ascii_lower("LocalHost.EXAMPLE"), "localhost.example");
  // Bytes beyond ASCII are not letters here: "İ" and "É" stay as they are.
  EXPECT_EQ(base::ascii_lower("\xc4\xb0\xc3\x89-Z@[`"), "\xc4\xb0\xc3\x89-z@[`");
  const struct {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"Authorization", "authorization", true}, {"NONE", "none", true}, {"", "", true},
      {"none", "non", false},                   {"@", "`", false},      {"[", "{", false},
      {"\xc3\x89", "\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(base::ascii_iequals(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(Text, AsciiLowerAndUpperChangeOnlyAsciiLetters) {
  const struct {
    std::string in, lower, upper;
  } cases[] = {
      {"", "", ""},
      {"LocalHost.EXAMPLE", "localhost.example", "LOCALHOST.EXAMPLE"},
      {"log-level_2", "log-level_2", "LOG-LEVEL_2"},
      {"AZaz", "azaz", "AZAZ"},
      // The bytes either side of each letter range: @ [ ` { stay.
      {"@[`{", "@[`{", "@[`{"},
      // Not ASCII letters: "ı", "ß", "ſ" and "É" (UTF-8), and Latin-1 bytes
      // that a Latin-1 locale would change.
      {"\xc4\xb1\xc3\x9f\xc5\xbf\xc3\x89", "\xc4\xb1\xc3\x9f\xc5\xbf\xc3\x89", "\xc4\xb1\xc3\x9f\xc5\xbf\xc3\x89"},
      {"\xe0\xc0\xff", "\xe0\xc0\xff", "\xe0\xc0\xff"},
      {std::string("a\0Z", 3), std::string("a\0z", 3), std::string("A\0Z", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::ascii_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(base::ascii_upper(c.in), c.upper) << c.in;
  }
  static_assert(base::ascii_upper('q') == 'Q' && base::ascii_upper('Q') == 'Q' && base::ascii_upper('1') == '1');
}

TEST(Text, PercentDecoding) {
  const struct {
    std::string in;
    bool plus_as_space;
    std::string out;
  } cases[] = {
      {"a%20b", false, "a b"},      {"caf%C3%a9", false, "caf\xc3\xa9"}, {"%zz%2", false, "%zz%2"},
      {"%", false, "%"},            {"100%", false, "100%"},             {"%%41", false, "%A"},
      {"a+b%2B", false, "a+b+"},    {"a+b%2B", true, "a b+"},            {"%00", false, std::string(1, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(base::percent_decode(c.in, c.plus_as_space), c.out) << c.in;
}

TEST(Text, DebugQuote) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base::debug_quote(in), out);
}

// What a peer chose to send is shown up to a bound, never split inside a
// character, and says how long it was.
TEST(Text, DebugQuotePrefix) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  };
  const Case cases[] = {
      {"short", 8, "\"short\""},
      {"exactly8", 8, "\"exactly8\""},
      {"ninechars", 8, "\"ninechar\"... (9 bytes)"},
      {"ab\xc3\xa9z", 3, "\"ab\"... (5 bytes)"},        // é does not fit: left out whole
      {"ab\xc3\xa9z", 4, "\"ab\xc3\xa9\"... (5 bytes)"},
      {"a\nb" + std::string(200, 'x'), 3, "\"a\\nb\"... (203 bytes)"},  // escaped within the bound
      {std::string(7000, 'v'), 128, "\"" + std::string(128, 'v') + "\"... (7000 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::debug_quote_prefix(c.in, c.max), c.out) << c.in.substr(0, 16);
}

}  // namespace
