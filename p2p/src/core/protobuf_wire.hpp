// The protobuf wire format, read and written by hand for the small libp2p
// messages of the layers that have no generated code (the signed envelope
// and peer record, identify, the noise handshake payload). The behaviours
// above the swarm use protoc's code instead.
//
//   p2p::protobuf::Reader r(bytes);
//   for (;;) {
//     auto f = r.next();
//     if (!f) return error;   // the message does not parse
//     if (!*f) break;         // end of the message
//     if ((*f)->number == 1 && (*f)->wire_type == WireType::length_delimited) use((*f)->bytes);
//   }
//
//   base::Bytes out;
//   p2p::protobuf::put_bytes(1, key, out);
//   p2p::protobuf::put_uint64(2, seq, out);
//
// The reader takes what every protobuf parser takes: varints of up to 10
// bytes whether minimal or not, fields in any order, unknown fields of any
// of the four wire types still in use skipped. It refuses, as those parsers
// do, what no encoder writes: a varint past 64 bits, field number 0, the
// deprecated group wire types (3 and 4, whose skipping would need nesting)
// and the unused 6 and 7. It never reads past its input. The writer writes
// the shortest form of every varint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/error.hpp"
#include "base/hex.hpp"

namespace p2p::protobuf {

enum class WireType : uint8_t { varint = 0, fixed64 = 1, length_delimited = 2, fixed32 = 5 };

// The longest varint: ten 7-bit groups hold 64 bits, the last group only 1.
inline constexpr size_t kMaxVarintSize = 10;

struct Field {
  uint64_t number = 0;
  WireType wire_type = WireType::varint;
  // The value of a varint, fixed64 or fixed32 field (fixed ones little-endian).
  uint64_t value = 0;
  // The value of a length-delimited field: a view into the reader's input.
  base::ByteView bytes;
};

class Reader {
 public:
  explicit Reader(base::ByteView in) : in_(in) {}

  // The next field, or nullopt at the end of the input. Errors carry a kind:
  //   "truncated"  the input ends inside a key, value or length-delimited field,
  //   "too_large"  a varint longer than 10 bytes or past 64 bits,
  //   "malformed"  field number 0, or wire type 3, 4, 6 or 7.
  base::Result<std::optional<Field>> next();

 private:
  base::ByteView in_;
  size_t pos_ = 0;
};

// Decodes the varint at in[pos], moving pos past it (left as it was on error).
base::Result<uint64_t> read_varint(base::ByteView in, size_t& pos);

void put_varint(uint64_t value, base::Bytes& out);
void put_key(uint64_t number, WireType type, base::Bytes& out);
// A varint field: uint64, or a bool / enum written as one.
void put_uint64(uint64_t number, uint64_t value, base::Bytes& out);
// A length-delimited field: bytes, string or an embedded message.
void put_bytes(uint64_t number, base::ByteView value, base::Bytes& out);

}  // namespace p2p::protobuf
