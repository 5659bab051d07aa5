// A bounds-checked cursor over Solana's wire encoding; every read says what
// it was reading, so that an error names the field that ran short.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "solana/compact_u16.hpp"
#include "solana/error.hpp"

namespace solana::detail {

inline std::unexpected<base::Error> malformed(std::string what) {
  return std::unexpected(base::Error(std::move(what)).with_kind(Errc::malformed));
}

class WireReader {
 public:
  explicit WireReader(base::ByteView in) : in_(in) {}

  size_t remaining() const { return in_.size() - pos_; }
  size_t position() const { return pos_; }
  uint8_t peek() const { return in_[pos_]; }  // only when remaining() > 0

  base::Result<uint8_t> byte(std::string_view what) {
    if (remaining() < 1) return malformed(fmt::format("truncated {}", what));
    return in_[pos_++];
  }

  base::Result<base::ByteView> bytes(size_t n, std::string_view what) {
    if (remaining() < n) return malformed(fmt::format("truncated {}: {} bytes needed, {} left", what, n, remaining()));
    base::ByteView out = in_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  // A compact-u16 count of items of `item_size` bytes each, refused at once
  // when the rest of the input cannot hold that many.
  base::Result<uint16_t> count(size_t item_size, std::string_view what) {
    auto d = compact_u16::decode(in_.subspan(pos_));
    if (!d) return malformed(fmt::format("{} count: {}", what, d.error().message()));
    if (static_cast<size_t>(d->value) * item_size > remaining() - d->size) {
      return malformed(fmt::format("{} count {} exceeds the {} bytes left", what, d->value, remaining() - d->size));
    }
    pos_ += d->size;
    return d->value;
  }

 private:
  base::ByteView in_;
  size_t pos_ = 0;
};

}  // namespace solana::detail
