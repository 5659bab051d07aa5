// CBOR (RFC 8949) as the mesh speaks it.
//
// The writer produces the one canonical form every signature, log leaf and
// batch hash depends on: definite lengths, the shortest integer and length
// forms, map entries in the order the caller writes them (never sorted). The
// reader takes any well-formed encoding (indefinite lengths, over-long
// integer forms, bignums of up to 16 bytes as integers), refuses nesting
// deeper than 256 levels, ignores bytes after the first item, and never reads
// past its input whatever lengths the input claims.
//
//   base::Bytes out;
//   protocol::cbor::Writer w(out);
//   w.array(2); w.uint(7); w.text("hi");
//   auto v = protocol::cbor::decode(out);   // Value: Array{Integer 7, Text "hi"}
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/hex.hpp"

namespace protocol::cbor {

__extension__ typedef __int128 int128;
__extension__ typedef unsigned __int128 uint128;

// An integer as CBOR carries it: `code` for major type 0, -1 - `code` for
// major type 1. Widened to 128 bits so that bignums (tags 2 and 3) of up to 16
// bytes fit: the range is -2^128 .. 2^128 - 1.
struct Integer {
  bool negative = false;
  uint128 code = 0;

  static Integer from_signed(int128 v);
  static Integer from_unsigned(uint64_t v) { return Integer{false, v}; }
  // The value when it lies in 0..max, else nullopt (negative ones never do).
  std::optional<uint64_t> to_unsigned(uint64_t max) const;
  // The value when it lies in the signed 128-bit range, else nullopt.
  std::optional<int128> to_int128() const;
  bool operator==(const Integer&) const = default;
};

struct Null {
  bool operator==(const Null&) const = default;
};
struct Undefined {
  bool operator==(const Undefined&) const = default;
};
// Simple values other than false, true, null and undefined.
struct Simple {
  uint8_t value = 0;
  bool operator==(const Simple&) const = default;
};

class Value;
using Array = std::vector<Value>;
using Map = std::vector<std::pair<Value, Value>>;

// A tagged item other than a bignum that fits an Integer.
struct Tagged {
  uint64_t tag = 0;
  std::shared_ptr<const Value> item;
  bool operator==(const Tagged& o) const;
};

// One CBOR data item as a tree.
class Value {
 public:
  using Variant = std::variant<Integer, base::Bytes, std::string, Array, Map, bool, Null, Undefined,
                               Simple, double, Tagged>;

  Value() : v_(Null{}) {}
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Value> && std::is_constructible_v<Variant, T &&>)
  Value(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit by design

  const Integer* as_integer() const { return std::get_if<Integer>(&v_); }
  const base::Bytes* as_bytes() const { return std::get_if<base::Bytes>(&v_); }
  const std::string* as_text() const { return std::get_if<std::string>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  const Map* as_map() const { return std::get_if<Map>(&v_); }
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  bool is_null() const { return std::holds_alternative<Null>(v_); }

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  Variant v_;
};

inline constexpr size_t kMaxDepth = 256;

// What the reader refuses. `debug()` is the form that decode errors carry
// into logs ("Eof { offset: 3 }").
struct DecodeError {
  enum class Kind { Eof, Malformed, TooDeep };
  Kind kind = Kind::Malformed;
  size_t offset = 0;          // where in the input the failing item starts
  std::string reason;         // for Malformed
  std::string debug() const;
};

// Reads the first data item of `in`; what follows it is ignored. With
// `consumed` the caller learns how many bytes the item took.
std::expected<Value, DecodeError> decode(base::ByteView in, size_t* consumed = nullptr);

struct EncodeError {
  std::string reason;
  std::string debug() const;
};

// Writes a value tree in canonical form. Integers outside -2^64 .. 2^64 - 1
// have no tag-free form and are refused.
std::expected<base::Bytes, EncodeError> encode(const Value& v);

// Appends canonical items to a byte buffer. Containers are announced with
// their element count and then filled by the caller, entry by entry.
class Writer {
 public:
  explicit Writer(base::Bytes& out) : out_(out) {}
  void uint(uint64_t v) { head(0, v); }
  // The negative integer -1 - n.
  void negative(uint64_t n) { head(1, n); }
  void integer(int64_t v) { v < 0 ? negative(~static_cast<uint64_t>(v)) : uint(static_cast<uint64_t>(v)); }
  // False when the integer lies outside -2^64 .. 2^64 - 1 (nothing written).
  bool integer(const Integer& v);
  void bytes(base::ByteView b);
  void text(std::string_view t);
  void array(uint64_t n) { head(4, n); }
  void map(uint64_t n) { head(5, n); }
  void tag(uint64_t t) { head(6, t); }
  void boolean(bool b) { out_.push_back(b ? 0xf5 : 0xf4); }
  void null() { out_.push_back(0xf6); }
  void undefined() { out_.push_back(0xf7); }
  void simple(uint8_t v);
  void float64(double d);

 private:
  void head(uint8_t major, uint64_t arg);
  base::Bytes& out_;
};

}  // namespace protocol::cbor
