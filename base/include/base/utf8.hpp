// UTF-8 validity: the one check of the code base for text that arrives as
// bytes (CBOR text strings, names in BEACON payloads).
//
//   if (!base::valid_utf8(text)) return refuse("not UTF-8");
#pragma once

#include <string_view>

namespace base {

// True when `text` is well-formed UTF-8: no over-long forms, no surrogates,
// no code point beyond U+10FFFF, no sequence cut short.
bool valid_utf8(std::string_view text);

}  // namespace base
