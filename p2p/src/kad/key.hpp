// Kademlia keys: the SHA-256 of a peer id's bytes or of a record key, so
// that peer ids and keys spread evenly over one 256-bit space; distance is
// their XOR, compared as a big-endian number.
#pragma once

#include <array>
#include <cstdint>

#include "base/hex.hpp"

namespace p2p::kad {

using Key = std::array<uint8_t, 32>;
using Distance = Key;

Key key_of(base::ByteView bytes);
Distance distance(const Key& a, const Key& b);
// The bucket `b` falls into, seen from `a`: 255 for the farthest half of the
// space, 0 for the one key nearest; -1 when a == b.
int bucket_index(const Key& a, const Key& b);

}  // namespace p2p::kad
