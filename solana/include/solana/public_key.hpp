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
#include "solana/error.hpp"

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

  // A key written in the source, such as a program id: checked while
  // compiling, so a mistyped literal does not build.
  static consteval PublicKey from_literal(std::string_view text);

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

consteval PublicKey PublicKey::from_literal(std::string_view text) {
  constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  Bytes out{};
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  for (char c : text) {
    size_t digit = kAlphabet.find(c);
    if (digit == std::string_view::npos) throw "a public key literal must be base58";
    uint32_t carry = static_cast<uint32_t>(digit);
    for (size_t i = kSize; i-- > 0;) {
      carry += static_cast<uint32_t>(out[i]) * 58;
      out[i] = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    if (carry != 0) throw "a public key literal is more than 32 bytes";
  }
  size_t zeros = 0;
  while (zeros < kSize && out[zeros] == 0) ++zeros;
  // base58 writes each leading zero byte as one '1'.
  if (zeros != ones) throw "a public key literal is not 32 bytes";
  return PublicKey(out);
}

}  // namespace solana
