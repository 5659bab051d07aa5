// Character rules over UTF-8 text that several handlers share.
//
//   std::string_view uri = api::trim_white_space("  https://a.example/x \t");
//   if (api::has_control_character(uri)) ...
#pragma once

#include <string_view>

namespace api {

// `text` without Unicode White_Space characters at either end. Bytes that are
// not UTF-8 end the trimming where they stand.
std::string_view trim_white_space(std::string_view text);

// Whether `text` holds a C0 or C1 control character (U+0000 to U+001F,
// U+007F, U+0080 to U+009F).
bool has_control_character(std::string_view text);

}  // namespace api
