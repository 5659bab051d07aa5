/*
 * Hashes bytes into keys and measures how far apart two keys lie.
 */
#include "kad/key.hpp"

#include <openssl/sha.h>

#include <bit>

namespace p2p::kad {

Key key_of(base::ByteView bytes) {
  Key k{};
  SHA256(bytes.data(), bytes.size(), k.data());
  return k;
}

Distance distance(const Key& a, const Key& b) {
  Distance d{};
  for (size_t i = 0; i < d.size(); ++i) d[i] = a[i] ^ b[i];
  return d;
}

int bucket_index(const Key& a, const Key& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    uint8_t x = a[i] ^ b[i];
    // 0x01 in the last byte gives 0 + 7 - 7 = 0.
    if (x) return static_cast<int>((a.size() - 1 - i) * 8) + (7 - std::countl_zero(x));
  }
  return -1;
}

}  // namespace p2p::kad
