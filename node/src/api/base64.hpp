// Standard base64 (RFC 4648 alphabet, "=" padding), as raw bytes travel in the
// API's "_b64" fields.
//
//   std::string t = api::base64_encode(bytes);      // "" for no bytes
//   std::optional<base::Bytes> b = api::base64_decode(t);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/hex.hpp"

namespace api {

std::string base64_encode(base::ByteView bytes);
// Strict: padded, canonical, no whitespace; anything else gives nullopt.
std::optional<base::Bytes> base64_decode(std::string_view text);

}  // namespace api
