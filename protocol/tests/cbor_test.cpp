/*
 * Pins the CBOR writer to exact bytes and the reader to the values and error kinds it must give.
 * The writer is held to the shortest integer form, while the reader also takes longer and
 * indefinite-length forms of the same value. Further reader tests cover cut, malformed and deeply
 * nested input, and bytes left after an item. The last test sends one value tree through encode
 * and decode and expects it back unchanged.
 */
#include "protocol/cbor.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace protocol::cbor {
namespace {

base::Bytes hex(std::string_view h) { return *base::from_hex(h); }

// The writer appends to the buffer it was given, so the bytes are in `out` as soon as `f` returns.
base::Bytes written(const std::function<void(Writer&)>& f) {
  base::Bytes out;
  Writer w(out);
  f(w);
  return out;
}

// Integer arguments below 24 sit in the head byte itself; larger ones follow it in 1, 2, 4 or 8
// bytes, hence the pairs 23/24 and 255/256. A negative number n is stored as -1 - n, so -100
// becomes argument 99 (0x63) after head 38. `negative` takes that argument directly, which is why
// UINT64_MAX there means -2^64.
TEST(CborWriter, ShortestForms) {
  struct Case {
    const char* name;
    std::function<void(Writer&)> write;
    std::string hex;
  } cases[] = {
      {"0", [](Writer& w) { w.uint(0); }, "00"},
      {"23", [](Writer& w) { w.uint(23); }, "17"},
      {"24", [](Writer& w) { w.uint(24); }, "1818"},
      {"255", [](Writer& w) { w.uint(255); }, "18ff"},
      {"256", [](Writer& w) { w.uint(256); }, "190100"},
      {"65536", [](Writer& w) { w.uint(65536); }, "1a00010000"},
      {"2^32", [](Writer& w) { w.uint(1ULL << 32); }, "1b0000000100000000"},
      {"2^64-1", [](Writer& w) { w.uint(UINT64_MAX); }, "1bffffffffffffffff"},
      {"-1", [](Writer& w) { w.integer(int64_t{-1}); }, "20"},
      {"-100", [](Writer& w) { w.integer(int64_t{-100}); }, "3863"},
      {"-2^64", [](Writer& w) { w.negative(UINT64_MAX); }, "3bffffffffffffffff"},
      {"bytes", [](Writer& w) { w.bytes(base::Bytes{1, 2}); }, "420102"},
      {"text", [](Writer& w) { w.text("hi"); }, "626869"},
      {"array header 12", [](Writer& w) { w.array(12); }, "8c"},
      {"map header 17", [](Writer& w) { w.map(17); }, "b1"},
      {"false true null", [](Writer& w) { w.boolean(false), w.boolean(true), w.null(); }, "f4f5f6"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::to_hex(written(c.write)), c.hex) << c.name;
  base::Bytes b32(32, 0xab);
  EXPECT_EQ(base::to_hex(written([&](Writer& w) { w.bytes(b32); })).substr(0, 4), "5820");
}

TEST(CborWriter, IntegerRange) {
  base::Bytes out;
  Writer w(out);
  EXPECT_TRUE(w.integer(Integer::from_signed(-(static_cast<int128>(1) << 64))));
  // 2^64 needs a 65-bit argument, and so does -2^64 - 1 below; both are one step outside what a
  // plain CBOR integer can hold.
  EXPECT_FALSE(w.integer(Integer::from_signed(static_cast<int128>(1) << 64)));
  EXPECT_FALSE(w.integer(Integer::from_signed(-(static_cast<int128>(1) << 64) - 1)));
  // The buffer still holds just the first number, so a refused write leaves no partial bytes
  // behind.
  EXPECT_EQ(base::to_hex(out), "3bffffffffffffffff");
  EXPECT_FALSE(encode(Value(Integer::from_signed(static_cast<int128>(1) << 64))));
}

// Any well-formed encoding of a value reads as that value.
TEST(CborReader, AcceptsEveryWellFormedForm) {
  // In the bignum rows c2 is tag 2 and 49 heads nine bytes: 01 and eight zeros make 2^64. Tag 3
  // (c3) with the same bytes means -1 - 2^64. The 16-byte row is 2^128 - 1, too large for int128,
  // so its Integer is built from sign and magnitude.
  struct Case {
    const char* name;
    std::string input;
    Value expect;
  } cases[] = {
      {"long form of 1", "1b0000000000000001", Integer{false, 1}},
      {"two-byte form of 5", "190005", Integer{false, 5}},
      {"negative", "3863", Integer::from_signed(-100)},
      {"bignum 2^64", "c249010000000000000000", Integer::from_signed(static_cast<int128>(1) << 64)},
      {"negative bignum -2^64-1", "c349010000000000000000", Integer::from_signed(-(static_cast<int128>(1) << 64) - 1)},
      {"bignum 16 bytes", "c250ffffffffffffffffffffffffffffffff", Integer{false, ~static_cast<uint128>(0)}},
      {"empty bignum", "c240", Integer{false, 0}},
      {"indefinite bytes", "5f41014102ff", base::Bytes{1, 2}},
      {"indefinite text", "7f61616162ff", std::string("ab")},
      {"indefinite array", "9f0102ff", Array{Integer{false, 1}, Integer{false, 2}}},
      {"indefinite map", "bf6161f5ff", Map{{std::string("a"), true}}},
      {"half float", "f93c00", 1.0},
      {"single float", "fa3fc00000", 1.5},
      {"double float", "fb3ff8000000000000", 1.5},
      {"undefined", "f7", Undefined{}},
      {"simple 16", "f0", Simple{16}},
      {"simple 255", "f8ff", Simple{255}},
  };
  for (const auto& c : cases) {
    auto v = decode(hex(c.input));
    ASSERT_TRUE(v) << c.name << ": " << v.error().debug();
    EXPECT_EQ(*v, c.expect) << c.name;
  }
}

// Head 51 announces 17 bytes, one more than 128 bits can hold. Decoding still succeeds, but the
// value stays a tag 2 item and `as_integer` gives a null pointer.
TEST(CborReader, BignumAbove16BytesStaysTagged) {
  auto v = decode(hex("c2510100000000000000000000000000000000"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_integer(), nullptr);
  const auto* t = std::get_if<Tagged>(&v->variant());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->tag, 2u);
}

TEST(CborReader, RefusesMalformedInput) {
  // Eof means the bytes ran out before the item was complete; Malformed means a byte that is
  // present breaks the format. For example 4301 promises three bytes and has one, while in 62c328
  // the byte 28 cannot continue the UTF-8 sequence begun by c3.
  struct Case {
    const char* name;
    std::string input;
    DecodeError::Kind kind;
  } cases[] = {
      {"empty", "", DecodeError::Kind::Eof},
      {"missing argument", "18", DecodeError::Kind::Eof},
      {"short bytes", "4301", DecodeError::Kind::Eof},
      // A huge claimed length must neither allocate nor read past the end.
      {"huge byte string", "5bffffffffffffffff00", DecodeError::Kind::Eof},
      {"huge array", "9bffffffffffffffff00", DecodeError::Kind::Eof},
      {"huge map", "bb7fffffffffffffff0000", DecodeError::Kind::Eof},
      {"array short of elements", "830102", DecodeError::Kind::Eof},
      {"unterminated indefinite array", "9f01", DecodeError::Kind::Eof},
      {"unterminated indefinite map", "bf6161f5", DecodeError::Kind::Eof},
      {"reserved info 28", "1c", DecodeError::Kind::Malformed},
      {"indefinite integer", "1f", DecodeError::Kind::Malformed},
      {"lone break", "ff", DecodeError::Kind::Malformed},
      {"break inside definite array", "82ff01", DecodeError::Kind::Malformed},
      {"text chunk in byte string", "5f6161ff", DecodeError::Kind::Malformed},
      {"nested indefinite chunk", "5f5f4101ffff", DecodeError::Kind::Malformed},
      {"invalid UTF-8", "62c328", DecodeError::Kind::Malformed},
      {"over-long UTF-8", "62c080", DecodeError::Kind::Malformed},
      {"surrogate in UTF-8", "63eda080", DecodeError::Kind::Malformed},
      {"two-byte simple below 32", "f810", DecodeError::Kind::Malformed},
  };
  for (const auto& c : cases) {
    auto v = decode(hex(c.input));
    // A fatal check, because the error is read on the next line.
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().kind, c.kind) << c.name << ": " << v.error().debug();
  }
}

TEST(CborReader, NestingLimit) {
  // Repeats one head byte and closes with the integer 0: depth 2 with 0x81 gives 81 81 00, which
  // is [[0]].
  auto nested = [](size_t depth, uint8_t head) {
    base::Bytes b(depth, head);
    b.push_back(0x00);
    return b;
  };
  // Tags count towards the limit just as arrays do, so both heads must fail at the same depth.
  for (uint8_t head : {uint8_t{0x81}, uint8_t{0xc6}}) {  // arrays of one, tag 6
    EXPECT_TRUE(decode(nested(kMaxDepth, head))) << int(head);
    auto deep = decode(nested(kMaxDepth + 1, head));
    ASSERT_FALSE(deep) << int(head);
    EXPECT_EQ(deep.error().kind, DecodeError::Kind::TooDeep);
  }
  // Far deeper input fails the same way, without exhausting the stack.
  EXPECT_FALSE(decode(nested(100000, 0x9f)));
}

// Reading stops after the first item and `used` reports its length. The lone break ff further on
// would be malformed as an item, yet it is not looked at.
TEST(CborReader, IgnoresTrailingBytes) {
  size_t used = 0;
  auto v = decode(hex("0102ff"), &used);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, Value(Integer{false, 1}));
  EXPECT_EQ(used, 1u);
}

// Every strict prefix of a valid item is refused, never over-read.
TEST(CborReader, EveryPrefixOfAnItemFails) {
  // The 21 bytes are {"a": [1, 2, h'ff'], "b": 2^64}, so the cuts fall inside a map, an array,
  // strings and a bignum.
  base::Bytes full = hex("a2616183010241ff6162c249010000000000000000");
  ASSERT_TRUE(decode(full));
  for (size_t n = 0; n < full.size(); ++n) EXPECT_FALSE(decode(base::ByteView(full).first(n))) << n;
}

TEST(CborRoundTrip, TreeEncodesCanonically) {
  Value v = Array{Integer{false, 500}, Integer::from_signed(-1), base::Bytes{9}, std::string("x"),
                  Map{{std::string("k"), Null{}}}, true, 2.5};
  auto bytes = encode(v);
  ASSERT_TRUE(bytes);
  // 87 opens seven elements; 1901f4 is 500, 20 is -1, and 2.5 takes the eight-byte float form even
  // though a half float could hold it.
  EXPECT_EQ(base::to_hex(*bytes), "871901f42041096178a1616bf6f5fb4004000000000000");
  auto back = decode(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
}

}  // namespace
}  // namespace protocol::cbor
