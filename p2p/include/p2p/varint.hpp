// Unsigned varints as multiformats defines them: 7 bits a byte, least
// significant group first, high bit set on every byte but the last.
//
//   base::Bytes out;
//   p2p::varint::encode(421, out);                     // a5 03
//   auto d = p2p::varint::decode(out);                 // d->value, d->size
//
// The multiformats rules are stricter than protobuf's: at most 9 bytes (so at
// most 63 bits) and the shortest encoding only, so every number has exactly
// one form and a peer cannot make two byte strings mean the same address.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "p2p/error.hpp"

namespace p2p::varint {

inline constexpr size_t kMaxSize = 9;
inline constexpr uint64_t kMaxValue = (uint64_t{1} << 63) - 1;

// Number of bytes encode() writes for `value` (value <= kMaxValue).
size_t encoded_size(uint64_t value);
// Appends the encoding of `value` (value <= kMaxValue) to `out`.
void encode(uint64_t value, base::Bytes& out);
base::Bytes encode(uint64_t value);

struct Decoded {
  uint64_t value;
  size_t size;  // bytes consumed from the front of the input
};

// Decodes the varint at the front of `in`. Errors carry a kind:
//   "truncated"  the input ends inside the varint (read more and retry),
//   "overlong"   a non-minimal encoding (a trailing 0x00 group),
//   "too_large"  more than 9 bytes.
base::Result<Decoded> decode(base::ByteView in);

}  // namespace p2p::varint
