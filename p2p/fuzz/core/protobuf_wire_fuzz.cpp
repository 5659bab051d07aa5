// The protobuf wire reader under the envelope, peer record, identify and
// noise payload decoders. It may not read past the input or abort; the
// fields it reads, written again in their shortest form, read back as the
// same fields and take no more bytes than they came in.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/protobuf_wire.hpp"

namespace {

using p2p::protobuf::Field;
using p2p::protobuf::WireType;

bool same(const Field& a, const Field& b) {
  return a.number == b.number && a.wire_type == b.wire_type && a.value == b.value &&
         std::equal(a.bytes.begin(), a.bytes.end(), b.bytes.begin(), b.bytes.end());
}

void put(const Field& f, base::Bytes& out) {
  switch (f.wire_type) {
    case WireType::varint: p2p::protobuf::put_uint64(f.number, f.value, out); break;
    case WireType::length_delimited: p2p::protobuf::put_bytes(f.number, f.bytes, out); break;
    case WireType::fixed64:
    case WireType::fixed32: {
      p2p::protobuf::put_key(f.number, f.wire_type, out);
      size_t n = f.wire_type == WireType::fixed64 ? 8 : 4;
      for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(f.value >> (8 * i)));
      break;
    }
  }
}

// Every field of `in`, or nothing when it does not read to the end.
std::optional<std::vector<Field>> read_all(base::ByteView in) {
  p2p::protobuf::Reader r(in);
  std::vector<Field> fields;
  for (;;) {
    auto f = r.next();
    if (!f) return std::nullopt;
    if (!*f) return fields;
    const auto& b = (*f)->bytes;
    if (!b.empty() && (b.data() < in.data() || b.data() + b.size() > in.data() + in.size())) std::abort();
    fields.push_back(**f);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::ByteView in(data, size);
  auto fields = read_all(in);
  if (!fields) return 0;
  base::Bytes again;
  for (const auto& f : *fields) put(f, again);
  if (again.size() > size) std::abort();
  auto back = read_all(again);
  if (!back || back->size() != fields->size()) std::abort();
  for (size_t i = 0; i < fields->size(); ++i) {
    if (!same((*back)[i], (*fields)[i])) std::abort();
  }
  return 0;
}
