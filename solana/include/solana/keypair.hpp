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

#include "base/error.hpp"
#include "base/hex.hpp"
#include "solana/error.hpp"
#include "solana/public_key.hpp"

namespace solana {

using Signature = std::array<uint8_t, 64>;

class Keypair {
 public:
  using Seed = std::array<uint8_t, 32>;

  static Keypair from_seed(const Seed& seed);
  // A fresh key from the operating system's random source.
  static Keypair generate();
  // The 64-byte form wallets keep: the seed, then the public key. Refused
  // (kind "invalid_key") when the public half is not the seed's.
  static base::Result<Keypair> from_secret_key(base::ByteView secret_key);

  Keypair(const Keypair&) = default;
  Keypair& operator=(const Keypair&) = default;
  ~Keypair();

  const PublicKey& public_key() const { return public_; }
  // Deterministic: the same key and message give the same signature.
  Signature sign(base::ByteView message) const;

 private:
  Keypair() = default;
  std::array<uint8_t, 64> secret_{};  // seed followed by the public key
  PublicKey public_;
};

bool verify(const PublicKey& key, base::ByteView message, const Signature& signature);

// Base58 text of a signature, the form RPC endpoints and explorers show.
std::string signature_to_base58(const Signature& signature);

}  // namespace solana
