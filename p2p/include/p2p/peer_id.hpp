// PeerId: a libp2p peer identity, the multihash of the peer's `PublicKey`
// protobuf (identity multihash when that is at most 42 bytes, as for every
// Ed25519 key, otherwise sha2-256).
//
//   p2p::PeerId id = p2p::PeerId::from_public_key(keypair.public_key());
//   std::string s = id.to_string();                   // "12D3KooW..."
//   auto back = p2p::PeerId::parse(s);
//
// Peer ids compare, order and hash by their multihash bytes.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "p2p/keys.hpp"

namespace p2p {

class PeerId {
 public:
  // Public keys that encode to at most this many bytes are inlined.
  static constexpr size_t kMaxInlineKeySize = 42;

  static PeerId from_public_key(const PublicKey& key);
  // A multihash: sha2-256 with a 32-byte digest, or identity, whose digest
  // must itself be a valid `PublicKey` protobuf so the key can be recovered.
  static base::Result<PeerId> from_bytes(base::ByteView multihash);
  // Text: the base58btc multihash ("12D3KooW...", "Qm...") or a CIDv1 with the
  // libp2p-key codec in base32 ("b...") or base58btc ("z...").
  static base::Result<PeerId> parse(std::string_view text);
  // A peer id of a fresh random Ed25519 key, for tests and throwaway peers.
  static PeerId random();

  const base::Bytes& to_bytes() const { return multihash_; }
  // The base58btc multihash, the form libp2p displays.
  std::string to_string() const;
  // The CIDv1 form in base32 ("bafzaa...").
  std::string to_cid_string() const;

  // The public key, when it is inlined (identity multihash).
  std::optional<PublicKey> public_key() const;
  // True when `key` is the key this peer id names.
  bool matches(const PublicKey& key) const;

  auto operator<=>(const PeerId&) const = default;
  bool operator==(const PeerId&) const = default;

 private:
  explicit PeerId(base::Bytes multihash) : multihash_(std::move(multihash)) {}
  base::Bytes multihash_;
};

}  // namespace p2p

template <>
struct std::hash<p2p::PeerId> {
  size_t operator()(const p2p::PeerId& id) const noexcept;
};

template <>
struct fmt::formatter<p2p::PeerId> : fmt::formatter<std::string_view> {
  auto format(const p2p::PeerId& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};
