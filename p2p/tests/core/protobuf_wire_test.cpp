// The protobuf wire reader and writer under the signed envelope, the peer
// record, identify and the noise handshake payload: wire inputs byte by
// byte, and the fields (or the refusal) they read as.
#include "core/protobuf_wire.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "p2p/error.hpp"

namespace p2p::protobuf {
namespace {

// The result is dereferenced without a check, so every literal passed in must be valid hex with an
// even number of digits.
base::Bytes wire_of(std::string_view s) { return *base::from_hex(s); }

// A field as the table writes it: its number, wire type, value and bytes.
struct Want {
  uint64_t number;
  WireType type;
  // Stays 0 for a length-delimited field, whose content is compared through bytes_hex instead; the
  // numeric types leave bytes_hex empty.
  uint64_t value;
  std::string bytes_hex;
  // Compares all four members, so a numeric field that comes back with stray bytes fails as surely
  // as one with a wrong value.
  bool operator==(const Want&) const = default;
};

// Gives failures a readable form, since gtest has no printer for Want and would fall back to
// dumping raw object bytes.
std::string describe(const std::vector<Want>& fields) {
  std::string out;
  for (const auto& f : fields) {
    out += std::to_string(f.number) + "/" + std::to_string(static_cast<int>(f.type)) + "=" + std::to_string(f.value) +
           "[" + f.bytes_hex + "] ";
  }
  return out;
}

constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
constexpr auto V = WireType::varint;
constexpr auto F64 = WireType::fixed64;
constexpr auto LEN = WireType::length_delimited;
constexpr auto F32 = WireType::fixed32;

// Padded varints are accepted here: 8000 reads as 0, while p2p::varint refuses the same bytes as
// overlong. The length of 2^64 - 1 guards the bounds check, because adding it to a position would
// wrap round and seem to fit.
TEST(ProtobufWire, ReadsFieldsAndRefusesWhatNoEncoderWrites) {
  struct Case {
    const char* name;
    const char* hex;
    std::vector<Want> fields;  // read before the end or the refusal
    Errc refusal;              // {} when the whole input reads
  };
  // A key is (number << 3) | wire type: 08 is field 1 as varint, 0a is field 1 as bytes, and f001
  // decodes to 240, field 30 as varint. Nine varint bytes carry 63 bits, so a tenth may add only
  // bit 63 and must be 00 or 01. The 7e row matters because shifting 7e by 63 leaves nothing in 64
  // bits: a reader that dropped the excess would see length 3 and accept "abc".
  const Case cases[] = {
      {"empty message", "", {}, {}},
      {"varint field", "0801", {{1, V, 1, ""}}, {}},
      {"varint of 64 bits", "08ffffffffffffffffff01", {{1, V, kMax64, ""}}, {}},
      {"bit 63 alone", "0880808080808080808001", {{1, V, uint64_t{1} << 63, ""}}, {}},
      {"varint not minimal", "088000" "10ff80808000", {{1, V, 0, ""}, {2, V, 127, ""}}, {}},
      {"tenth byte past bit 63", "08ffffffffffffffffff02", {}, Errc::too_large},
      {"tenth byte of 7 bits", "08ffffffffffffffffff7f", {}, Errc::too_large},
      {"tenth byte 7e, dropping all but zeros", "0a8380808080808080807e616263", {}, Errc::too_large},
      {"eleven bytes", "0880808080808080808080" "01", {}, Errc::too_large},
      {"key past 64 bits", "ffffffffffffffffff0300", {}, Errc::too_large},
      {"varint cut short", "0801" "1080", {{1, V, 1, ""}}, Errc::truncated},
      {"key cut short", "80", {}, Errc::truncated},
      {"no value after the key", "08", {}, Errc::truncated},
      {"bytes", "0a03616263" "1200", {{1, LEN, 0, "616263"}, {2, LEN, 0, ""}}, {}},
      {"bytes past the end", "0a04616263", {}, Errc::truncated},
      {"length of 2^64 - 1", "0affffffffffffffffff01" "00", {}, Errc::truncated},
      {"length cut short", "0a", {}, Errc::truncated},
      {"fixed64", "090102030405060708", {{1, F64, 0x0807060504030201, ""}}, {}},
      {"fixed64 cut short", "0901020304050607", {}, Errc::truncated},
      {"fixed32", "0d01020304", {{1, F32, 0x04030201, ""}}, {}},
      {"fixed32 cut short", "0d010203", {}, Errc::truncated},
      {"group start", "0801" "0b" "0c", {{1, V, 1, ""}}, Errc::malformed},
      {"group end", "0c", {}, Errc::malformed},
      {"wire type 6", "0e00", {}, Errc::malformed},
      {"wire type 7", "0f00", {}, Errc::malformed},
      {"field number 0, varint", "0001", {}, Errc::malformed},
      {"field number 0, bytes", "0200", {}, Errc::malformed},
      {"largest field number", "f8ffffff0f05", {{(uint64_t{1} << 29) - 1, V, 5, ""}}, {}},
      {"key of 10 bytes", "faffffffffffffffff0100", {{(uint64_t{1} << 61) - 1, LEN, 0, ""}}, {}},
      {"an unknown field of each type, in any order",
       "2d04030201" "1a0101" "f0010a" "110807060504030201",
       {{5, F32, 0x01020304, ""}, {3, LEN, 0, "01"}, {30, V, 10, ""}, {2, F64, 0x0102030405060708, ""}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = wire_of(c.hex);
    // The reader hands out views into this buffer, so it has to be a named local that outlives the
    // loop.
    Reader r(in);
    std::vector<Want> got;
    Errc refusal{};
    for (;;) {
      // Each call has three outcomes: an error ends the loop with a refusal, an empty optional
      // ends it cleanly, and a field is recorded before the next call.
      auto f = r.next();
      if (!f) {
        refusal = static_cast<Errc>(f.error().kind().value());
        EXPECT_FALSE(f.error().message().empty());
        break;
      }
      if (!*f) break;
      const auto& field = **f;
      // Every view lies inside the input.
      if (!field.bytes.empty()) {
        EXPECT_GE(field.bytes.data(), in.data());
        EXPECT_LE(field.bytes.data() + field.bytes.size(), in.data() + in.size());
      }
      got.push_back({field.number, field.wire_type, field.value, base::to_hex(field.bytes)});
    }
    // Checked for refused inputs too: "0801" then "1080" must still deliver field 1 before the
    // truncated second field is reported.
    EXPECT_EQ(got, c.fields) << describe(got);
    EXPECT_EQ(refusal, c.refusal);
  }
}

TEST(ProtobufWire, ReadVarintLeavesThePositionOnRefusal) {
  const struct {
    const char* hex;
    size_t start;
    bool ok;
    uint64_t value;
    // On success this is start plus the bytes read, so ac02 moves 1 to 3; on refusal it equals
    // start.
    size_t end;
  } cases[] = {
      {"aa" "ac02" "bb", 1, true, 300, 3},
      {"aa" "ffffffffffffffffff01", 1, true, kMax64, 11},
      {"aa" "ffffffffffffffffff02", 1, false, 0, 1},
      {"aa" "ff", 1, false, 0, 1},
      {"aa", 1, false, 0, 1},
      {"aa", 5, false, 0, 5},  // a position past the input reads nothing
  };
  for (const auto& c : cases) {
    auto in = wire_of(c.hex);
    size_t pos = c.start;
    auto v = read_varint(in, pos);
    // Fatal on a mismatch, because the value is dereferenced next.
    ASSERT_EQ(v.has_value(), c.ok) << c.hex;
    if (c.ok) {
      EXPECT_EQ(*v, c.value) << c.hex;
    }
    EXPECT_EQ(pos, c.end) << c.hex;
  }
}

TEST(ProtobufWire, WritesTheShortestFormThatReadsBack) {
  const struct {
    uint64_t number;
    uint64_t value;
    const char* hex;
  } varints[] = {
      {1, 0, "0800"},
      {2, 127, "107f"},
      {2, 128, "108001"},
      {3, 300, "18ac02"},
      {15, uint64_t{1} << 63, "7880808080808080808001"},
      {16, kMax64, "8001ffffffffffffffffff01"},
      {(uint64_t{1} << 29) - 1, 1, "f8ffffff0f01"},
  };
  // Field 15 is the last with a one-byte key, 15 << 3 = 0x78; field 16 gives 128, which needs the
  // two bytes 8001.
  for (const auto& c : varints) {
    base::Bytes out;
    put_uint64(c.number, c.value, out);
    EXPECT_EQ(base::to_hex(out), c.hex);
    Reader r(out);
    auto f = r.next();
    ASSERT_TRUE(f && *f) << c.hex;
    EXPECT_EQ((*f)->number, c.number);
    EXPECT_EQ((*f)->wire_type, WireType::varint);
    EXPECT_EQ((*f)->value, c.value);
    // A clean end here shows that the writer left nothing after the single field.
    EXPECT_TRUE(r.next().value() == std::nullopt);
  }

  base::Bytes out;
  put_bytes(1, base::as_bytes("abc"), out);
  // An empty value is still written, as key 12 and length 00, so the reader sees a present but
  // empty field.
  put_bytes(2, {}, out);
  // Long enough to need a two-byte length: 300 = 0x2c + 2 * 128, written ac02. The first two
  // fields take 5 + 2 bytes, so this one starts at offset 7.
  base::Bytes long_value(300, 0x5a);
  put_bytes(3, long_value, out);
  EXPECT_EQ(base::to_hex(base::ByteView(out).first(7)), "0a036162631200");
  EXPECT_EQ(base::to_hex(base::ByteView(out).subspan(7, 3)), "1aac02");
  Reader r(out);
  std::vector<base::Bytes> values;
  for (auto f = r.next(); f && *f; f = r.next()) values.emplace_back((*f)->bytes.begin(), (*f)->bytes.end());
  EXPECT_EQ(values, (std::vector<base::Bytes>{base::Bytes{'a', 'b', 'c'}, {}, long_value}));
}

}  // namespace
}  // namespace p2p::protobuf
