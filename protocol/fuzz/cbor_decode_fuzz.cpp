// The CBOR reader on arbitrary bytes: a value or a DecodeError, never a
// crash, an over-read or unbounded memory. A value that has a tag-free
// canonical form re-encodes to bytes that read back as the same value.
#include <cmath>
#include <cstdlib>

#include "protocol/cbor.hpp"

namespace {
bool has_nan(const protocol::cbor::Value& v) {
  using namespace protocol::cbor;
  if (const auto* d = std::get_if<double>(&v.variant())) return std::isnan(*d);
  if (const auto* a = v.as_array()) {
    for (const auto& e : *a)
      if (has_nan(e)) return true;
  }
  if (const auto* m = v.as_map()) {
    for (const auto& [k, e] : *m)
      if (has_nan(k) || has_nan(e)) return true;
  }
  if (const auto* t = std::get_if<Tagged>(&v.variant())) return t->item && has_nan(*t->item);
  return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t used = 0;
  auto v = protocol::cbor::decode({data, size}, &used);
  if (!v) {
    (void)v.error().debug();
    return 0;
  }
  if (used == 0 || used > size) std::abort();
  auto bytes = protocol::cbor::encode(*v);
  if (!bytes) return 0;  // integers beyond 64 bits have no tag-free form
  auto again = protocol::cbor::decode(*bytes);
  if (!again) std::abort();
  if (!has_nan(*v) && !(*again == *v)) std::abort();
  return 0;
}
