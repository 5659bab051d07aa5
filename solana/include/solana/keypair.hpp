// Keypair: an Ed25519 signing key as Solana accounts use it (RFC 8032).
//
//   auto kp = solana::Keypair::from_seed(seed);     // or Keypair::generate()
//   solana::Signature sig = kp.sign(message);
//   bool ok = solana::verify(kp.public_key(), message, sig);
//
// The secret half is wiped when the object goes; it is never formatted.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "base/ed25519.hpp"
#include "base/error.hpp"
#include "base/hex.hpp"
#include "solana/error.hpp"
#include "solana/public_key.hpp"

namespace solana {

using Signature = base::ed25519::Signature;

class Keypair {
 public:
  using Seed = base::ed25519::Seed;

  static Keypair from_seed(const Seed& seed);
  // A fresh key from the operating system's random source.
  static Keypair generate();
  // The 64-byte form wallets keep: the seed, then the public key. Refused
  // (kind "invalid_key") when the public half is not the seed's.
  static base::Result<Keypair> from_secret_key(base::ByteView secret_key);

  Keypair(const Keypair&) = default;
  Keypair& operator=(const Keypair&) = default;

  const PublicKey& public_key() const { return public_; }
  // Deterministic: the same key and message give the same signature.
  Signature sign(base::ByteView message) const;

 private:
  explicit Keypair(base::ed25519::SigningKey key) : key_(std::move(key)), public_(key_.public_key()) {}
  base::ed25519::SigningKey key_;  // wipes its secret when it goes
  PublicKey public_;
};

// The strict check (base::ed25519::verify_strict): a small-order key or R
// value is refused even where the RFC 8032 equation holds.
bool verify(const PublicKey& key, base::ByteView message, const Signature& signature);

// Base58 text of a signature, the form RPC endpoints and explorers show.
std::string signature_to_base58(const Signature& signature);

}  // namespace solana
