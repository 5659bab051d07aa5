// Small text helpers read in the same way everywhere: ASCII letter case
// (host names, header names, charset labels, DNS names, option and message
// type names), the
// percent-decoding of URL parts, and the quoted form of debug output.
//
//   if (base::ascii_lower(name) == "localhost") ...
//   std::string env = "PELLUM_" + base::ascii_upper("log_level");  // "PELLUM_LOG_LEVEL"
//   std::string segment = base::percent_decode("caf%C3%A9");   // "café"
#pragma once

#include <string>
#include <string_view>

namespace base {

// A-Z to a-z; every other byte, UTF-8 included, unchanged. Never locale's:
// a Turkish locale would lower "I" to a dotless i and make "LOCALHOST" a
// different name.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view s);
// a-z to A-Z, in the same way: "i" is "I" in every locale.
constexpr char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ascii_upper(std::string_view s);

// Whether the two texts are equal but for the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);

// Each "%XY" of two hexadecimal digits becomes the byte 0xXY; a "%" that
// begins no such escape stays as it is. With `plus_as_space` a "+" is a
// space, as an HTML form encodes a query (a "%2B" stays a "+").
std::string percent_decode(std::string_view s, bool plus_as_space = false);

// Text in the quoted, escaped form that debug output and log lines showing
// outside input use, so that no byte of it can end the line or forge
// another: "a\"b\n" as "\"a\\\"b\\n\""; NUL as "\\0", other control bytes
// as "\\u{1f}". Bytes from 0x80 up pass as they are.
std::string debug_quote(std::string_view text);

// The same for text a peer chose, whose length is its own: at most
// `max_bytes` of it (cut before a UTF-8 sequence that would not fit), then,
// when cut, how long the whole was: "\"abc\"... (7000 bytes)". One line
// quoting it stays short however much was sent.
std::string debug_quote_prefix(std::string_view text, size_t max_bytes);

}  // namespace base
