#include "api/query.hpp"

#include "base/hex.hpp"

namespace api {
namespace {

// Copies valid UTF-8 through and replaces each invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    } else if ((b & 0xe0) == 0xc0) {
      len = 2, min = 0x80;
    } else if ((b & 0xf0) == 0xe0) {
      len = 3, min = 0x800;
    } else if ((b & 0xf8) == 0xf0) {
      len = 4, min = 0x10000;
    }
    bool ok = len != 0 && i + len <= s.size();
    std::uint32_t cp = len ? (b & (0x7f >> len)) : 0;
    for (std::size_t j = 1; ok && j < len; ++j) {
      auto c = static_cast<unsigned char>(s[i + j]);
      if ((c & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3f);
    }
    if (ok && (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))) ok = false;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

std::string decode_component(std::string_view s) {
  std::string raw;
  raw.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      raw.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && base::hex_digit_value(s[i + 1]) >= 0 && base::hex_digit_value(s[i + 2]) >= 0) {
      raw.push_back(static_cast<char>(base::hex_digit_value(s[i + 1]) * 16 + base::hex_digit_value(s[i + 2])));
      i += 2;
    } else {
      raw.push_back(c);
    }
  }
  return utf8_lossy(raw);
}

}  // namespace

QueryMap parse_query(std::string_view query) {
  QueryMap out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = decode_component(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string{} : decode_component(pair.substr(eq + 1));
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return out;
}

Response query_rejection(std::string_view message) {
  return text_response(400, "Failed to deserialize query string: " + std::string(message));
}

}  // namespace api
