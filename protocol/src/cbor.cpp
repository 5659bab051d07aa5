/*
 * Decodes CBOR bytes into a Value tree and encodes such trees back. Reader walks the input once,
 * recursing for arrays, maps and tags, and reports the first error with its byte offset;
 * write_value does the reverse through Writer, which appends to a buffer the caller owns.
 * kMaxDepth bounds the recursion both ways. Encoding a decoded value need not give the same bytes,
 * because Writer uses the shortest integer heads, definite lengths and 64-bit floats whatever the
 * input used.
 */
#include "protocol/cbor.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "base/utf8.hpp"

namespace protocol::cbor {

// A negative v is held as code = -1 - v, the CBOR form: -500 gives code 499. Adding 1 before
// negating keeps the lowest 128-bit value from overflowing.
Integer Integer::from_signed(int128 v) {
  if (v < 0) return Integer{true, static_cast<uint128>(-(v + 1))};
  return Integer{false, static_cast<uint128>(v)};
}

// A code above max gives nullopt rather than being clipped; max is at most 64 bits, so the cast
// loses nothing.
std::optional<uint64_t> Integer::to_unsigned(uint64_t max) const {
  if (negative || code > max) return std::nullopt;
  return static_cast<uint64_t>(code);
}

// The bound on code serves both signs: the largest code, 2^127 - 1, gives -1 - code = -2^127 when
// negative, which is the lowest int128.
std::optional<int128> Integer::to_int128() const {
  constexpr uint128 kMax = (static_cast<uint128>(1) << 127) - 1;
  if (code > kMax) return std::nullopt;
  int128 c = static_cast<int128>(code);
  return negative ? -1 - c : c;
}

// Compares the tagged items by value, not by pointer. When either pointer is null, the two are
// equal only if both are.
bool Tagged::operator==(const Tagged& o) const {
  if (tag != o.tag) return false;
  if (!item || !o.item) return item == o.item;
  return *item == *o.item;
}

std::string DecodeError::debug() const {
  switch (kind) {
    case Kind::Eof:
      return fmt::format("Eof {{ offset: {} }}", offset);
    case Kind::TooDeep:
      return fmt::format("RecursionLimitExceeded {{ offset: {}, limit: {} }}", offset, kMaxDepth);
    case Kind::Malformed:
      break;
  }
  return fmt::format("Syntax {{ offset: {}, reason: \"{}\" }}", offset, reason);
}

std::string EncodeError::debug() const { return fmt::format("Value(\"{}\")", reason); }

namespace {

// Bounds only the first reservation; longer containers still grow as their elements are read.
constexpr uint64_t kReserveCap = 64;

// Exponent 0 holds zero and the subnormals, in steps of 2^-24; 31 holds infinity and NaN.
// Otherwise the implicit leading bit is added as 1024: 0x3c00 has exponent 15 and mantissa 0, so
// 1024 * 2^(15 - 25) = 1.0.
double half_to_double(uint16_t h) {
  int exp = (h >> 10) & 0x1f;
  int mant = h & 0x3ff;
  double v;
  if (exp == 0) {
    v = std::ldexp(mant, -24);
  } else if (exp != 31) {
    v = std::ldexp(mant + 1024, exp - 25);
  } else {
    v = mant == 0 ? INFINITY : NAN;
  }
  return (h & 0x8000) ? -v : v;
}

class Reader {
 public:
  explicit Reader(base::ByteView in) : in_(in) {}

  // Reads one complete item at pos_ and leaves pos_ just after it. The first byte splits into a
  // major type (top 3 bits) and additional information (low 5): 0x82 is major 4 with 2, an array
  // of two elements. `depth` is the number of arrays, maps and tags around the item. On an error
  // pos_ may be left in the middle of the item, so the Reader cannot carry on from there.
  std::expected<Value, DecodeError> item(size_t depth) {
    size_t start = pos_;
    auto ib = byte();
    if (!ib) return std::unexpected(ib.error());
    uint8_t major = *ib >> 5;
    uint8_t info = *ib & 0x1f;
    if (major == 7) return simple_or_float(start, info);

    bool indefinite = false;
    uint64_t arg = 0;
    // 31 means an indefinite length, which makes sense only for strings, arrays and maps; `arg`
    // then stays 0 and the loops below stop at the break byte instead.
    if (info == 31) {
      if (major == 0 || major == 1 || major == 6) return malformed(start, "indefinite length for integer or tag");
      indefinite = true;
    } else {
      auto a = argument(start, info);
      if (!a) return std::unexpected(a.error());
      arg = *a;
    }

    switch (major) {
      case 0:
        return Value(Integer{false, arg});
      case 1:
        return Value(Integer{true, arg});
      case 2:
      case 3: {
        base::Bytes data;
        if (indefinite) {
          // Chunks must be definite strings of the same major type.
          for (;;) {
            auto nb = peek();
            if (!nb) return std::unexpected(nb.error());
            if (*nb == 0xff) {
              ++pos_;
              break;
            }
            size_t chunk_start = pos_;
            ++pos_;
            if ((*nb >> 5) != major || (*nb & 0x1f) == 31) return malformed(chunk_start, "bad chunk in indefinite string");
            auto len = argument(chunk_start, *nb & 0x1f);
            if (!len) return std::unexpected(len.error());
            // Each chunk is appended to `data`, so the chunks come out joined as one string.
            if (auto s = take(chunk_start, *len, data); !s) return std::unexpected(s.error());
          }
        } else {
          if (auto s = take(start, arg, data); !s) return std::unexpected(s.error());
        }
        if (major == 2) return Value(std::move(data));
        std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
        if (!base::valid_utf8(text)) return malformed(start, "invalid UTF-8 in text string");
        return Value(std::string(data.begin(), data.end()));
      }
      case 4:
      case 5: {
        if (depth >= kMaxDepth) return std::unexpected(DecodeError{DecodeError::Kind::TooDeep, start, {}});
        if (major == 4) {
          Array a;
          // Every element takes at least one byte: a claimed count beyond
          // what is left can never be met, and must not size an allocation.
          if (!indefinite) {
            if (arg > remaining()) return eof(start);
            // Reserve little up front: nested containers could otherwise
            // each claim the whole input's worth of slots.
            a.reserve(std::min<uint64_t>(arg, kReserveCap));
          }
          for (uint64_t i = 0; indefinite || i < arg; ++i) {
            if (indefinite) {
              auto done = at_break();
              if (!done) return std::unexpected(done.error());
              if (*done) break;
            }
            auto v = item(depth + 1);
            if (!v) return v;
            a.push_back(std::move(*v));
          }
          return Value(std::move(a));
        }
        Map m;
        if (!indefinite) {
          // An entry takes at least two bytes, one for the key and one for the value: with 5 bytes
          // left, a claim of 3 entries is refused at once.
          if (arg > remaining() / 2) return eof(start);
          m.reserve(std::min<uint64_t>(arg, kReserveCap));
        }
        for (uint64_t i = 0; indefinite || i < arg; ++i) {
          if (indefinite) {
            auto done = at_break();
            if (!done) return std::unexpected(done.error());
            if (*done) break;
          }
          auto k = item(depth + 1);
          if (!k) return k;
          auto v = item(depth + 1);
          if (!v) return v;
          // Entries keep their wire order and repeated keys are all kept; a caller that needs
          // unique keys has to check for them.
          m.emplace_back(std::move(*k), std::move(*v));
        }
        return Value(std::move(m));
      }
      case 6: {
        // Tags count towards the depth like containers, or a long run of tag bytes could recurse
        // without bound.
        if (depth >= kMaxDepth) return std::unexpected(DecodeError{DecodeError::Kind::TooDeep, start, {}});
        auto inner = item(depth + 1);
        if (!inner) return inner;
        if (arg == 2 || arg == 3) {
          // Bignums that fit 128 bits read as integers; tag 3 is -1 - n.
          if (const auto* b = inner->as_bytes(); b && b->size() <= 16) {
            uint128 n = 0;
            // Big-endian, leading zeros allowed: tag 3 over the bytes 01 00 gives n = 256, hence
            // -257. Longer byte strings, or items that are not bytes, stay Tagged.
            for (uint8_t c : *b) n = (n << 8) | c;
            return Value(Integer{arg == 3, n});
          }
        }
        return Value(Tagged{arg, std::make_shared<const Value>(std::move(*inner))});
      }
      default:
        break;
    }
    return malformed(start, "unreachable major type");
  }

  size_t pos() const { return pos_; }

 private:
  // Cannot wrap below zero, because pos_ never passes the end of the input.
  size_t remaining() const { return in_.size() - pos_; }

  std::unexpected<DecodeError> eof(size_t at) const {
    return std::unexpected(DecodeError{DecodeError::Kind::Eof, at, {}});
  }
  std::unexpected<DecodeError> malformed(size_t at, std::string reason) const {
    return std::unexpected(DecodeError{DecodeError::Kind::Malformed, at, std::move(reason)});
  }

  std::expected<uint8_t, DecodeError> byte() {
    if (pos_ >= in_.size()) return eof(pos_);
    return in_[pos_++];
  }
  std::expected<uint8_t, DecodeError> peek() const {
    if (pos_ >= in_.size()) return eof(pos_);
    return in_[pos_];
  }
  // Whether an indefinite-length array or map ends here: the "break" byte
  // (0xff) is taken when it does; input that runs out before it is Eof.
  std::expected<bool, DecodeError> at_break() {
    auto nb = peek();
    if (!nb) return std::unexpected(nb.error());
    if (*nb != 0xff) return false;
    ++pos_;
    return true;
  }

  // The number behind the head byte: below 24 it is `info` itself, and 24 to 27 mean 1, 2, 4 or 8
  // big-endian bytes follow. The head 0x19 has info 25, so the bytes 01 00 after it give 256.
  // Longer forms than needed are accepted: 18 05 reads as 5.
  std::expected<uint64_t, DecodeError> argument(size_t start, uint8_t info) {
    if (info < 24) return info;
    if (info > 27) return malformed(start, fmt::format("reserved additional information {}", info));
    size_t n = size_t{1} << (info - 24);
    if (remaining() < n) return eof(start);
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | in_[pos_ + i];
    pos_ += n;
    return v;
  }

  // Appends `len` input bytes to `out`. The length is compared with what is left before it is
  // added to pos_, so a huge claimed length can neither overflow the sum nor size an allocation.
  std::expected<void, DecodeError> take(size_t start, uint64_t len, base::Bytes& out) {
    if (len > remaining()) return eof(start);
    out.insert(out.end(), in_.begin() + static_cast<std::ptrdiff_t>(pos_),
               in_.begin() + static_cast<std::ptrdiff_t>(pos_ + len));
    pos_ += len;
    return {};
  }

  // Major type 7, where `info` selects the meaning instead of giving a length. Floats of all three
  // widths are widened to double, so the width on the wire is not kept.
  std::expected<Value, DecodeError> simple_or_float(size_t start, uint8_t info) {
    switch (info) {
      case 20:
        return Value(false);
      case 21:
        return Value(true);
      case 22:
        return Value(Null{});
      case 23:
        return Value(Undefined{});
      case 24: {
        auto b = byte();
        // Reports the offset of the item's head, as the other short reads here do, not the offset
        // of the absent byte that byte() would give.
        if (!b) return eof(start);
        // Two-byte simple values below 32 are not well-formed.
        if (*b < 32) return malformed(start, "invalid simple value");
        return Value(Simple{*b});
      }
      case 25: {
        if (remaining() < 2) return eof(start);
        uint16_t h = static_cast<uint16_t>((in_[pos_] << 8) | in_[pos_ + 1]);
        pos_ += 2;
        return Value(half_to_double(h));
      }
      case 26: {
        if (remaining() < 4) return eof(start);
        uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits = (bits << 8) | in_[pos_ + i];
        pos_ += 4;
        return Value(static_cast<double>(std::bit_cast<float>(bits)));
      }
      case 27: {
        if (remaining() < 8) return eof(start);
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | in_[pos_ + i];
        pos_ += 8;
        return Value(std::bit_cast<double>(bits));
      }
      case 31:
        // Break bytes that end an indefinite item are consumed by its loop; one that arrives here
        // stands where an item is due, for example between a map's key and its value.
        return malformed(start, "unexpected break");
      default:
        if (info < 20) return Value(Simple{info});
        return malformed(start, fmt::format("reserved additional information {}", info));
    }
  }

  // A view, not a copy: the input must outlive the Reader. Decoded strings are copied out, so the
  // Values do not refer to it.
  base::ByteView in_;
  size_t pos_ = 0;
};

// Appends to the Writer as it goes, so a failure deep in the tree leaves a partial encoding in the
// buffer, which the caller must discard.
std::expected<void, EncodeError> write_value(Writer& w, const Value& v, size_t depth) {
  if (depth > kMaxDepth) return std::unexpected(EncodeError{"nesting too deep"});
  struct Visit {
    Writer& w;
    size_t depth;
    std::expected<void, EncodeError> operator()(const Integer& i) {
      if (!w.integer(i)) return std::unexpected(EncodeError{"integer out of range"});
      return {};
    }
    std::expected<void, EncodeError> operator()(const base::Bytes& b) { return w.bytes(b), std::expected<void, EncodeError>{}; }
    std::expected<void, EncodeError> operator()(const std::string& t) { return w.text(t), std::expected<void, EncodeError>{}; }
    std::expected<void, EncodeError> operator()(const Array& a) {
      w.array(a.size());
      for (const auto& e : a)
        if (auto s = write_value(w, e, depth + 1); !s) return s;
      return {};
    }
    std::expected<void, EncodeError> operator()(const Map& m) {
      w.map(m.size());
      for (const auto& [k, e] : m) {
        if (auto s = write_value(w, k, depth + 1); !s) return s;
        if (auto s = write_value(w, e, depth + 1); !s) return s;
      }
      return {};
    }
    std::expected<void, EncodeError> operator()(bool b) { return w.boolean(b), std::expected<void, EncodeError>{}; }
    std::expected<void, EncodeError> operator()(Null) { return w.null(), std::expected<void, EncodeError>{}; }
    std::expected<void, EncodeError> operator()(Undefined) { return w.undefined(), std::expected<void, EncodeError>{}; }
    std::expected<void, EncodeError> operator()(Simple s) {
      // 20 to 23 are false, true, null and undefined, which have their own alternatives in Value;
      // 24 to 31 have no well-formed encoding.
      if ((s.value >= 20 && s.value < 32)) return std::unexpected(EncodeError{"invalid simple value"});
      w.simple(s.value);
      return {};
    }
    std::expected<void, EncodeError> operator()(double d) { return w.float64(d), std::expected<void, EncodeError>{}; }
    std::expected<void, EncodeError> operator()(const Tagged& t) {
      if (!t.item) return std::unexpected(EncodeError{"tag without item"});
      w.tag(t.tag);
      return write_value(w, *t.item, depth + 1);
    }
  };
  return std::visit(Visit{w, depth}, v.variant());
}

}  // namespace

// Reads a single item and does not treat bytes after it as an error: a caller that wants the whole
// input used must compare *consumed with in.size(). `consumed` may be null and is left untouched
// on failure.
std::expected<Value, DecodeError> decode(base::ByteView in, size_t* consumed) {
  Reader r(in);
  auto v = r.item(0);
  if (v && consumed) *consumed = r.pos();
  return v;
}

// On failure the partly filled buffer is dropped with the local, and only the error is returned.
std::expected<base::Bytes, EncodeError> encode(const Value& v) {
  base::Bytes out;
  Writer w(out);
  if (auto s = write_value(w, v, 0); !s) return std::unexpected(std::move(s.error()));
  return out;
}

// Picks the shortest form that holds `arg`, so equal values give equal bytes, which hashes over
// the output need. With major 0, 23 is the one byte 17 in hex, 24 becomes 18 18 and 500 becomes 19
// 01 f4.
void Writer::head(uint8_t major, uint64_t arg) {
  uint8_t m = static_cast<uint8_t>(major << 5);
  if (arg < 24) {
    out_.push_back(m | static_cast<uint8_t>(arg));
    return;
  }
  int n;
  uint8_t info;
  if (arg <= 0xff) {
    n = 1, info = 24;
  } else if (arg <= 0xffff) {
    n = 2, info = 25;
  } else if (arg <= 0xffffffffULL) {
    n = 4, info = 26;
  } else {
    n = 8, info = 27;
  }
  out_.push_back(m | info);
  for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(arg >> (8 * i)));
}

// Returns false before writing anything when the code needs more than 64 bits, so the caller can
// still write something else in its place. For negatives the code is written as it is: -500 has
// code 499 and becomes 39 01 f3.
bool Writer::integer(const Integer& v) {
  if (v.code > UINT64_MAX) return false;
  head(v.negative ? 1 : 0, static_cast<uint64_t>(v.code));
  return true;
}

void Writer::bytes(base::ByteView b) {
  head(2, b.size());
  out_.insert(out_.end(), b.begin(), b.end());
}

// The length is in bytes, not characters. The text is not checked as UTF-8 here, while the decoder
// refuses text that is not.
void Writer::text(std::string_view t) {
  head(3, t.size());
  out_.insert(out_.end(), t.begin(), t.end());
}

// Values from 24 up take a second byte. 24 to 31 are not refused here; write_value filters them
// out beforehand.
void Writer::simple(uint8_t v) {
  if (v < 24) {
    out_.push_back(0xe0 | v);
  } else {
    out_.push_back(0xf8);
    out_.push_back(v);
  }
}

// Writes 8 bytes, highest first, without trying a shorter width: 1.0 becomes fb 3f f0 and six zero
// bytes.
void Writer::float64(double d) {
  out_.push_back(0xfb);
  uint64_t bits = std::bit_cast<uint64_t>(d);
  for (int i = 7; i >= 0; --i) out_.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

}  // namespace protocol::cbor
