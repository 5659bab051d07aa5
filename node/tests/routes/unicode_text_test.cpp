#include "routes/unicode_text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(UnicodeText, TrimsWhiteSpaceAtBothEnds) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xc2\xa0" "x" "\xe3\x80\x80", "x"},   // NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"\xe2\x80\xa8" "x" "\xc2\x85", "x"},   // LINE SEPARATOR, NEXT LINE
      {"\xe2\x80\x8b" "x", "\xe2\x80\x8b" "x"},  // ZERO WIDTH SPACE is no white space
      {" \xff ", "\xff"},                       // not UTF-8: trimming stops there
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(api::trim_white_space(c.in), c.out) << c.in;
}

TEST(UnicodeText, FindsC0AndC1Controls) {
  struct Case {
    std::string text;
    bool control;
  } cases[] = {
      {"https://a.example/x?y=1", false},
      {"caf\xc3\xa9 \xe2\x82\xac", false},
      {std::string("a\0b", 3), true},
      {"a\tb", true},
      {"a\x1f", true},
      {"\x7f", true},
      {"\xc2\x80", true},     // U+0080
      {"\xc2\x9f", true},     // U+009F
      {"\xc2\xa0", false},    // U+00A0
      {" ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(api::has_control_character(c.text), c.control) << c.text;
}

}  // namespace
