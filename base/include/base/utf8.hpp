// UTF-8: the one check and the one lossy decoding of the code base, for text
// that arrives as bytes (CBOR text strings, names in BEACON payloads, file
// names, query strings, skill files). Both read UTF-8 as ICU does.
//
//   if (!base::valid_utf8(text)) return refuse("not UTF-8");
//   std::string shown = base::utf8_lossy(file_name);   // bad bytes become U+FFFD
#pragma once

#include <string>
#include <string_view>

namespace base {

// True when `text` is well-formed UTF-8: no over-long forms, no surrogates,
// no code point beyond U+10FFFF, no sequence cut short.
bool valid_utf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD, one replacement
// for each maximal ill-formed subpart (the Unicode recommendation, which
// browsers follow): "\xE2\x82" cut short is one U+FFFD, "\xFF\xFF" two.
std::string utf8_lossy(std::string_view text);

}  // namespace base
