// Ed25519 (RFC 8032, pure: no pre-hash, no context) for envelope signatures.
//
// Verification is the ordinary RFC 8032 check, not a strict variant: a
// signature under a small-order public key or with a small-order R that
// satisfies the equation is valid, as every peer of the mesh judges it.
// libsodium answers first (it is fast, and whatever it accepts the ordinary
// check accepts too); only a signature it refuses goes to OpenSSL, whose
// verification is the ordinary one. Honest traffic costs one libsodium verify.
//
//   auto key = protocol::ed25519::SigningKey::from_seed(seed);
//   auto sig = key.sign(message);
//   bool ok = protocol::ed25519::verify(key.public_key(), message, sig);
#pragma once

#include <array>
#include <cstdint>

#include "base/hex.hpp"

namespace protocol::ed25519 {

using Seed = std::array<uint8_t, 32>;
using PublicKey = std::array<uint8_t, 32>;
using VerifyingKey = PublicKey;
using Signature = std::array<uint8_t, 64>;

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
  Signature sign(base::ByteView message) const;

 private:
  SigningKey() = default;
  std::array<uint8_t, 64> secret_{};  // seed followed by the public key
  PublicKey public_{};
};

// The ordinary RFC 8032 verification, described above.
bool verify(const VerifyingKey& key, base::ByteView message, const Signature& sig);

// The two halves of `verify`, for tests and benchmarks that compare them.
bool verify_libsodium(const VerifyingKey& key, base::ByteView message, const Signature& sig);
bool verify_openssl(const VerifyingKey& key, base::ByteView message, const Signature& sig);

}  // namespace protocol::ed25519
