// base58btc: the Bitcoin-alphabet base58 that peer ids and Solana keys use.
//
//   std::string s = base::base58::encode(bytes);       // "12D3KooW..."
//   base::Result<base::Bytes> b = base::base58::decode(s);
//
// Leading zero bytes map to leading '1' characters one for one, so the
// encoding is exact in both directions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/hex.hpp"

namespace base::base58 {

std::string encode(base::ByteView bytes);
// Fails on any character outside the alphabet (no whitespace is skipped).
base::Result<base::Bytes> decode(std::string_view text);

}  // namespace base::base58
