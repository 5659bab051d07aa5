/*
 * Packs unsigned integers seven bits to a byte, lowest group first, with the top bit set on each
 * byte but the last, and reads them back under length and shortest-form checks.
 */
#include "p2p/error.hpp"
#include "p2p/varint.hpp"

#include <cassert>

namespace p2p::varint {

size_t encoded_size(uint64_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

void encode(uint64_t value, base::Bytes& out) {
  assert(value <= kMaxValue);
  while (value >= 0x80) {
    // The cast keeps the low seven bits plus the marker: 300 gives 0xAC, then 300 >> 7 leaves 2 as
    // the last byte.
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

base::Bytes encode(uint64_t value) {
  base::Bytes out;
  encode(value, out);
  return out;
}

base::Result<Decoded> decode(base::ByteView in) {
  uint64_t value = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    if (i == kMaxSize) return std::unexpected(base::Error("varint longer than 9 bytes").with_kind(Errc::too_large));
    uint8_t b = in[i];
    value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      // A last group of zero after others means a shorter form existed.
      if (b == 0 && i > 0) return std::unexpected(base::Error("varint not minimally encoded").with_kind(Errc::overlong));
      return Decoded{value, i + 1};
    }
  }
  // Nine bytes that all announce another can't become valid, whatever follows. Shorter input,
  // empty included, is reported as truncated instead.
  if (in.size() >= kMaxSize) return std::unexpected(base::Error("varint longer than 9 bytes").with_kind(Errc::too_large));
  return std::unexpected(base::Error("truncated varint").with_kind(Errc::truncated));
}

}  // namespace p2p::varint
