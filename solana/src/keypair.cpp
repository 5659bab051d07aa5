/*
 * Builds Ed25519 key pairs from a seed, at random or from a 64-byte secret key, and signs and
 * verifies with them through base::ed25519.
 */
#include "solana/keypair.hpp"

#include <sodium.h>

#include <algorithm>

#include "base/base58.hpp"
#include "solana/error.hpp"

namespace solana {

Keypair Keypair::from_seed(const Seed& seed) { return Keypair(base::ed25519::SigningKey::from_seed(seed)); }

Keypair Keypair::generate() { return Keypair(base::ed25519::SigningKey::generate()); }

base::Result<Keypair> Keypair::from_secret_key(base::ByteView secret_key) {
  if (secret_key.size() != 64) {
    return std::unexpected(base::Error("a secret key is 64 bytes").with_kind(Errc::invalid_key));
  }
  Seed seed;
  // The first 32 bytes are the seed, the last 32 the public key it must produce.
  std::copy_n(secret_key.begin(), seed.size(), seed.begin());
  Keypair k = from_seed(seed);
  // Wipes the local copy before either return below; unlike a plain memset, sodium_memzero is not
  // optimised away.
  sodium_memzero(seed.data(), seed.size());
  if (!std::equal(k.public_.bytes().begin(), k.public_.bytes().end(), secret_key.begin() + 32)) {
    return std::unexpected(base::Error("the secret key's public half does not match its seed").with_kind(Errc::invalid_key));
  }
  return k;
}

Signature Keypair::sign(base::ByteView message) const { return key_.sign(message); }

bool verify(const PublicKey& key, base::ByteView message, const Signature& signature) {
  return base::ed25519::verify_strict(key.bytes(), message, signature);
}

std::string signature_to_base58(const Signature& signature) { return base::base58::encode(signature); }

}  // namespace solana
