// Ed25519 (RFC 8032, pure: no pre-hash, no context): the one signing key and
// the verifications every library of the project uses.
//
// Keys are made and signatures computed by libsodium. Two verifications exist
// because the peers of this code judge signatures by two rules:
//   verify_strict   libsodium's check: besides the RFC 8032 equation it
//                   refuses small-order public keys and R values and a
//                   non-canonical public key. libp2p's Ed25519 peers and
//                   Solana's signatures are checked this way.
//   verify          the ordinary RFC 8032 check (cofactorless, S below the
//                   group order): a signature under a small-order key or with
//                   a small-order R that satisfies the equation is valid.
//                   Mesh envelopes are checked this way.
// Whatever verify_strict accepts, verify accepts too, so verify asks libsodium
// first and only a signature it refuses goes to OpenSSL (verify_rfc8032),
// whose verification is the ordinary one: honest traffic costs one libsodium
// verify.
//
//   auto key = base::ed25519::SigningKey::from_seed(seed);
//   auto sig = key.sign(message);
//   bool ok = base::ed25519::verify_strict(key.public_key(), message, sig);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/hex.hpp"

namespace base::ed25519 {

inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;

using Seed = std::array<uint8_t, kSeedSize>;
using PublicKey = std::array<uint8_t, kPublicKeySize>;
using VerifyingKey = PublicKey;
using Signature = std::array<uint8_t, kSignatureSize>;

// The public key of a seed; the expanded secret is wiped before it returns.
PublicKey public_key_from_seed(const Seed& seed);

// An Ed25519 signing key: the 32-byte seed with its public key. The secret is
// wiped when the object goes away; it is never formatted.
class SigningKey {
 public:
  static SigningKey from_seed(const Seed& seed);
  // A fresh key from the operating system's random source.
  static SigningKey generate();

  SigningKey(const SigningKey&) = default;
  SigningKey& operator=(const SigningKey&) = default;
  ~SigningKey();

  const PublicKey& public_key() const { return public_; }
  Seed seed() const;
  // Deterministic: the same key and message give the same signature.
  Signature sign(ByteView message) const;

 private:
  SigningKey() = default;
  std::array<uint8_t, 64> secret_{};  // libsodium's form: seed || public key
  PublicKey public_{};
};

// libsodium's strict verification, described above.
bool verify_strict(const PublicKey& key, ByteView message, const Signature& sig);
// The ordinary RFC 8032 verification by OpenSSL alone (slower than libsodium).
bool verify_rfc8032(const PublicKey& key, ByteView message, const Signature& sig);
// The verdict of verify_rfc8032, at the cost of verify_strict for a signature
// that passes the strict check.
bool verify(const PublicKey& key, ByteView message, const Signature& sig);

}  // namespace base::ed25519
