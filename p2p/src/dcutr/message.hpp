// The DCUtR message, checked and bounded, and its wire form.
//
// CONNECT carries the sender's addresses for the other side to dial, SYNC
// starts the dialling. A message larger than 4 KiB, of neither type, or a
// CONNECT whose addresses all fail to parse is an error naming the fault;
// addresses that do not parse are left out and at most `kMaxAddresses` kept.
#pragma once

#include <cstddef>
#include <vector>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "p2p/multiaddr.hpp"

namespace p2p::dcutr {

// The DCUtR spec's bound on one message (length prefix excluded).
inline constexpr size_t kMaxMessageSize = 4096;
inline constexpr size_t kMaxAddresses = 16;

struct HolePunch {
  enum class Type { Connect = 100, Sync = 300 };
  Type type = Type::Connect;
  std::vector<Multiaddr> addrs;

  base::Bytes encode() const;
  // Errors have kind "bad_message".
  static base::Result<HolePunch> decode(base::ByteView bytes);
};

}  // namespace p2p::dcutr
