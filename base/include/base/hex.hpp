// Lower-case hexadecimal, as identifiers travel in logs, files and the API.
//
//   std::string s = base::to_hex(bytes);            // "00ff..."
//   auto b = base::from_hex("00FF");                // upper or lower case
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

std::string to_hex(ByteView bytes);
// The value of one hexadecimal digit of either case, -1 for any other character.
int hex_digit_value(char c);

// Accepts upper- and lower-case digits; an odd length or any other character gives nullopt.
std::optional<Bytes> from_hex(std::string_view text);

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace base
