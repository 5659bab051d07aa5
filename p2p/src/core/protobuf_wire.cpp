/*
 * Splits a byte string into protobuf fields and appends fields to an output buffer. Reading
 * advances a local position and stores it only once a whole field has been accepted, so a failed
 * next() leaves the reader at the start of that field. Writing builds everything from put_varint,
 * with a key ahead of each value.
 */
#include "core/protobuf_wire.hpp"

#include <fmt/format.h>

#include "p2p/error.hpp"

namespace p2p::protobuf {

namespace {

std::unexpected<base::Error> wire_error(std::string what, Errc kind) {
  return std::unexpected(base::Error(std::move(what)).with_kind(kind));
}

}  // namespace

base::Result<uint64_t> read_varint(base::ByteView in, size_t& pos) {
  uint64_t value = 0;
  size_t at = pos;
  // Needs no bound of its own: the tenth byte either ends the number or is refused. Groups come
  // lowest first, so ac 02 reads as 0x2c + (2 << 7) = 300.
  for (size_t i = 0;; ++i) {
    if (at >= in.size()) return wire_error("protobuf varint cut short", Errc::truncated);
    uint8_t b = in[at++];
    // The tenth group holds bit 63 alone: more would be dropped (two byte
    // strings reading as one number), a continuation bit an eleventh byte.
    if (i == kMaxVarintSize - 1 && b > 1) {
      return wire_error("protobuf varint longer than 10 bytes or past 64 bits", Errc::too_large);
    }
    value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      pos = at;
      return value;
    }
  }
}

base::Result<std::optional<Field>> Reader::next() {
  if (pos_ == in_.size()) return std::optional<Field>{};
  size_t at = pos_;
  auto key = read_varint(in_, at);
  if (!key) return std::unexpected(std::move(key.error()));
  Field f;
  // The low three bits are the wire type and the rest the field number: key 0a is field 1, type 2.
  f.number = *key >> 3;
  if (f.number == 0) return wire_error("protobuf field number 0", Errc::malformed);
  uint64_t type = *key & 7;
  switch (type) {
    case 0: {
      auto v = read_varint(in_, at);
      if (!v) return std::unexpected(std::move(v.error()));
      f.value = *v;
      break;
    }
    case 1:
    case 5: {
      size_t n = type == 1 ? 8 : 4;
      if (in_.size() - at < n) {
        return wire_error(fmt::format("protobuf field {} cut short in its fixed value", f.number), Errc::truncated);
      }
      for (size_t i = 0; i < n; ++i) f.value |= static_cast<uint64_t>(in_[at + i]) << (8 * i);
      at += n;
      break;
    }
    case 2: {
      auto len = read_varint(in_, at);
      if (!len) return std::unexpected(std::move(len.error()));
      // Compared with what remains, because at + *len could wrap around for a huge length. Passing
      // this also means the casts to size_t lose nothing.
      if (*len > in_.size() - at) {
        return wire_error(fmt::format("protobuf field {} of {} bytes runs past the message", f.number, *len),
                          Errc::truncated);
      }
      f.bytes = in_.subspan(at, static_cast<size_t>(*len));
      at += static_cast<size_t>(*len);
      break;
    }
    default:
      return wire_error(fmt::format("protobuf wire type {} (field {}) is not supported", type, f.number),
                        Errc::malformed);
  }
  // Only 0, 1, 2 and 5 get this far, so the cast always yields a named enumerator.
  f.wire_type = static_cast<WireType>(type);
  pos_ = at;
  return f;
}

void put_varint(uint64_t value, base::Bytes& out) {
  while (value >= 0x80) {
    // The cast keeps the low 8 bits: 300 writes ac, then 02. Zero skips the loop and still takes
    // one byte.
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

void put_key(uint64_t number, WireType type, base::Bytes& out) {
  put_varint(number << 3 | static_cast<uint64_t>(type), out);
}

void put_uint64(uint64_t number, uint64_t value, base::Bytes& out) {
  put_key(number, WireType::varint, out);
  put_varint(value, out);
}

// The length precedes the content, so an embedded message has to be fully encoded in a buffer of
// its own first.
void put_bytes(uint64_t number, base::ByteView value, base::Bytes& out) {
  put_key(number, WireType::length_delimited, out);
  put_varint(value.size(), out);
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace p2p::protobuf
