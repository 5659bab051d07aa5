// Query strings: "a=1&b=x+y%21" read as a map of texts.
//
// Keys and values are percent-decoded ("+" is a space); bytes that are not
// UTF-8 after decoding become U+FFFD; a key given twice keeps its later value.
// Reading a map never fails; a route that needs a key refuses its absence
// with `query_rejection`.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "api/http.hpp"

namespace api {

using QueryMap = std::map<std::string, std::string>;

QueryMap parse_query(std::string_view query);

// 400 "Failed to deserialize query string: <message>", as plain text.
Response query_rejection(std::string_view message);

}  // namespace api
