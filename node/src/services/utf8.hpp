// UTF-8 checks for texts the services store or hand back.
//
//   if (!services::is_utf8(bytes)) return refuse("content is not valid UTF-8");
//   std::string shown = services::utf8_lossy(file_name);   // bad bytes become U+FFFD
#pragma once

#include <string>
#include <string_view>

namespace services {

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD, one replacement
// for each maximal ill-formed subpart (the Unicode recommendation).
std::string utf8_lossy(std::string_view bytes);

}  // namespace services
