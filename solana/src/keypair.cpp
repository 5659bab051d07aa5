#include "solana/keypair.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/base58.hpp"
#include "solana/error.hpp"

namespace solana {
namespace {

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();  // no random source: nothing can be signed safely
}

}  // namespace

Keypair Keypair::from_seed(const Seed& seed) {
  ensure_sodium();
  Keypair k;
  PublicKey::Bytes pub;
  crypto_sign_seed_keypair(pub.data(), k.secret_.data(), seed.data());
  k.public_ = PublicKey(pub);
  return k;
}

Keypair Keypair::generate() {
  ensure_sodium();
  Seed seed;
  randombytes_buf(seed.data(), seed.size());
  Keypair k = from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return k;
}

base::Result<Keypair> Keypair::from_secret_key(base::ByteView secret_key) {
  if (secret_key.size() != 64) {
    return std::unexpected(base::Error("a secret key is 64 bytes").with_kind(Errc::invalid_key));
  }
  Seed seed;
  std::copy_n(secret_key.begin(), seed.size(), seed.begin());
  Keypair k = from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  if (!std::equal(k.public_.bytes().begin(), k.public_.bytes().end(), secret_key.begin() + 32)) {
    return std::unexpected(base::Error("the secret key's public half does not match its seed").with_kind(Errc::invalid_key));
  }
  return k;
}

Keypair::~Keypair() { sodium_memzero(secret_.data(), secret_.size()); }

Signature Keypair::sign(base::ByteView message) const {
  ensure_sodium();
  Signature sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

bool verify(const PublicKey& key, base::ByteView message, const Signature& signature) {
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.bytes().data()) == 0;
}

std::string signature_to_base58(const Signature& signature) { return base::base58::encode(signature); }

}  // namespace solana
