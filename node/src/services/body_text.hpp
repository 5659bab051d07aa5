// The text of an HTTP response body, and the words of its status.
//
//   std::string text = services::decode_body_text(res.body, res.header("Content-Type"));
//   std::string what = services::status_text(404);   // "404 Not Found"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace services {

// The body as UTF-8 text: a byte-order mark (UTF-8, UTF-16LE, UTF-16BE)
// decides and is dropped; else the "charset" of the Content-Type when it
// names a charset decoded here; else UTF-8. Bytes that do not decode become
// U+FFFD. Stateful charsets (ISO-2022, HZ, UTF-7, ...) are read as UTF-8:
// they can turn any number of bytes into nothing, so no bound on the bytes
// read would bound the text.
std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type);

// The status code and its standard reason phrase, whatever the server sent.
std::string status_text(unsigned status);

}  // namespace services
