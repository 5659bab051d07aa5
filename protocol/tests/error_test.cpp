#include "protocol/error.hpp"

#include <gtest/gtest.h>

namespace {

// The quoted form of outside text in debug output and log lines: the escapes
// a reader expects ("\n", "\0"), "\u{..}" for other control bytes, and every
// other byte (UTF-8 included) as it is.
TEST(DebugQuote, Escapes) {
  using namespace std::string_literals;
  struct Case {
    std::string text, quoted;
  } cases[] = {
      {"", R"("")"},
      {"plain topic", R"("plain topic")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"a\0b"s, R"("a\0b")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"caf\xc3\xa9 \xf0\x9f\x90\x9d", "\"caf\xc3\xa9 \xf0\x9f\x90\x9d\""},
  };
  for (const auto& c : cases) EXPECT_EQ(protocol::debug_quote(c.text), c.quoted) << c.quoted;
}

}  // namespace
