/*
 * Writes and reads 16-bit counts seven bits at a time, low bits first, with the high bit of a byte
 * telling that another follows.
 */
#include "solana/compact_u16.hpp"
#include "solana/error.hpp"

namespace solana::compact_u16 {
namespace {

std::unexpected<base::Error> malformed(const char* what) {
  return std::unexpected(base::Error(what).with_kind(Errc::malformed));
}

}  // namespace

void append(base::Bytes& out, uint16_t value) {
  uint32_t v = value;
  // 300 becomes 0xAC, its low seven bits 0x2C with the high bit set, then 0x02.
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v & 0x7f) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

size_t encoded_size(uint16_t value) { return value < 0x80 ? 1 : value < 0x4000 ? 2 : 3; }

base::Result<Decoded> decode(base::ByteView in) {
  uint32_t value = 0;
  for (size_t i = 0; i < kMaxSize; ++i) {
    if (i >= in.size()) return malformed("compact-u16 is truncated");
    uint8_t b = in[i];
    value |= static_cast<uint32_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      // A final zero byte adds nothing, so 0x80 0x00 is refused as a longer spelling of 0.
      if (i > 0 && b == 0) return malformed("compact-u16 is not in its shortest form");
      if (value > 0xffff) return malformed("compact-u16 exceeds 65535");
      return Decoded{static_cast<uint16_t>(value), i + 1};
    }
  }
  return malformed("compact-u16 is longer than three bytes");
}

}  // namespace solana::compact_u16
