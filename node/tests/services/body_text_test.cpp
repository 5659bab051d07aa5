/*
 * Checks that raw body bytes come out as UTF-8 text under the charset an optional content type
 * names, and that a status code comes out with its phrase. The decoding cases sit in one table,
 * run by a single loop, so a new charset rule needs only a new row.
 */
#include "services/body_text.hpp"

#include <gtest/gtest.h>

namespace {

// Rows holding zero bytes give std::string a length, since a plain literal would end at the first
// zero. Split literals such as "a\xFF" "b" stop the hex escape from taking the next letter as a
// digit.
TEST(BodyText, Charsets) {
  const struct {
    std::string body;
    // With no header the bytes are read as UTF-8, unless a byte-order mark decides: FE FF makes
    // the rest big-endian UTF-16.
    std::optional<std::string> content_type;
    std::string text;
  } cases[] = {
      {"plain", std::nullopt, "plain"},
      {"caf\xC3\xA9", "text/plain", "caf\u00e9"},
      {"caf\xE9", "text/plain; charset=ISO-8859-1", "caf\u00e9"},
      {"\x93q\x94", "text/plain;charset=\"latin1\"", "\u201cq\u201d"},  // read as windows-1252
      {"caf\xE9", "text/plain; Charset=windows-1252", "caf\u00e9"},
      {"\xCA\xC0", "text/plain; charset=gbk", "\u4e16"},
      {"\x82\xA0", "text/plain; charset=shift_jis", "\u3042"},
      {std::string("a\0b\0", 4), "text/plain; charset=utf-16le", "ab"},
      {std::string("\0a\0b", 4), "text/plain; charset=utf-16be", "ab"},
      {std::string("a\0", 2), "text/plain; charset=utf-16", "a"},
      // A byte-order mark overrides the header and is dropped.
      {"\xEF\xBB\xBFok", "text/plain; charset=utf-16le", "ok"},
      {std::string("\xFF\xFE" "o\0k\0", 6), "text/plain; charset=latin1", "ok"},
      {std::string("\xFE\xFF\0o\0k", 6), std::nullopt, "ok"},
      // Unknown or stateful charsets read as UTF-8.
      {"caf\xC3\xA9", "text/plain; charset=no-such-set", "caf\u00e9"},
      {"a\x1B$Bb", "text/plain; charset=iso-2022-jp", "a\x1B$Bb"},
      // What does not decode becomes U+FFFD.
      {"a\xFF" "b", std::nullopt, "a\uFFFDb"},
      {std::string("\xFF\xFE" "a\0\0\xD8", 6), std::nullopt, "a\uFFFD"},
      {"\x81", "text/plain; charset=shift_jis", "\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(services::decode_body_text(c.body, c.content_type), c.text) << c.body;
}

TEST(BodyText, StatusTextUsesTheStandardPhrase) {
  EXPECT_EQ(services::status_text(200), "200 OK");
  EXPECT_EQ(services::status_text(404), "404 Not Found");
  EXPECT_EQ(services::status_text(500), "500 Internal Server Error");
}

}  // namespace
