// PublicKey: a Solana account address, 32 bytes shown in base58.
//
//   auto key = solana::PublicKey::from_base58("11111111111111111111111111111111");
//   if (key) std::string text = key->to_base58();
//
// Exactly 32 bytes, no more and no fewer: text that decodes to any other
// length is refused, so a truncated or padded address never names an account.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/hex.hpp"

namespace solana {

class PublicKey {
 public:
  static constexpr size_t kSize = 32;
  // The longest base58 text of 32 bytes (all 0xff gives 44 characters).
  static constexpr size_t kMaxBase58Size = 44;
  using Bytes = std::array<uint8_t, kSize>;

  // The all-zero key, which is the system program's address.
  constexpr PublicKey() = default;
  constexpr explicit PublicKey(const Bytes& bytes) : bytes_(bytes) {}

  // Errors have kind "invalid_key".
  static base::Result<PublicKey> from_base58(std::string_view text);
  static base::Result<PublicKey> from_bytes(base::ByteView bytes);

  std::string to_base58() const;
  const Bytes& bytes() const { return bytes_; }
  base::ByteView view() const { return bytes_; }

  // Whether the bytes are the compressed form of a point on the Ed25519
  // curve: program-derived addresses are exactly the keys for which this is
  // false, so that no private key can sign for them.
  bool is_on_curve() const;

  auto operator<=>(const PublicKey&) const = default;

 private:
  Bytes bytes_{};
};

}  // namespace solana
