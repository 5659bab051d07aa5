// compact-u16: the length prefix of Solana's wire encoding ("short_vec").
//
//   solana::compact_u16::append(out, 300);             // ac 02
//   auto d = solana::compact_u16::decode(bytes);        // {300, 2}
//
// Seven bits a byte, least significant first, the top bit saying another
// byte follows; at most three bytes. Decoding accepts only the one shortest
// form of each value, so that a message has a single encoding and a single
// signature over it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "solana/error.hpp"

namespace solana::compact_u16 {

inline constexpr size_t kMaxSize = 3;

void append(base::Bytes& out, uint16_t value);
size_t encoded_size(uint16_t value);

struct Decoded {
  uint16_t value;
  size_t size;  // bytes read
};
// Errors have kind "malformed": truncated, longer than three bytes, above
// 65535, or not the shortest form.
base::Result<Decoded> decode(base::ByteView in);

}  // namespace solana::compact_u16
