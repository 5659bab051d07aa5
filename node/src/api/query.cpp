#include "api/query.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace api {
namespace {

// An HTML form's encoding: "+" is a space, then percent escapes; bytes
// that are not UTF-8 after decoding become U+FFFD.
std::string decode_component(std::string_view s) { return base::utf8_lossy(base::percent_decode(s, true)); }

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
