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

}  // namespace
