// Standard base64 (RFC 4648 alphabet, "=" padding), as raw bytes travel in
// the API's "_b64" fields and Solana's RPC takes transactions.
//
//   std::string t = base::base64::encode(bytes);      // "" for no bytes
//   base::Result<base::Bytes> b = base::base64::decode(t);
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/hex.hpp"

namespace base::base64 {

enum class Errc { invalid_base64 = 1 };
std::error_code make_error_code(Errc kind);

std::string encode(ByteView bytes);
// Strict: padded, canonical, no whitespace; anything else is an error saying
// what is wrong (kind `Errc::invalid_base64`).
Result<Bytes> decode(std::string_view text);

}  // namespace base::base64

template <>
struct std::is_error_code_enum<base::base64::Errc> : std::true_type {};
