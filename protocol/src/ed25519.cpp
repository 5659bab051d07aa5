#include "protocol/ed25519.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace protocol::ed25519 {
namespace {

void ensure_sodium() {
  // sodium_init is idempotent; the static makes later calls one load.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();  // no random source: nothing can be signed or verified safely
}

}  // namespace

SigningKey SigningKey::from_seed(const Seed& seed) {
  ensure_sodium();
  SigningKey k;
  crypto_sign_seed_keypair(k.public_.data(), k.secret_.data(), seed.data());
  return k;
}

SigningKey SigningKey::generate() {
  ensure_sodium();
  Seed seed;
  randombytes_buf(seed.data(), seed.size());
  SigningKey k = from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return k;
}

SigningKey::~SigningKey() { sodium_memzero(secret_.data(), secret_.size()); }

Seed SigningKey::seed() const {
  Seed s;
  std::memcpy(s.data(), secret_.data(), s.size());
  return s;
}

Signature SigningKey::sign(base::ByteView message) const {
  ensure_sodium();
  Signature sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

bool verify_libsodium(const VerifyingKey& key, base::ByteView message, const Signature& sig) {
  ensure_sodium();
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key.data()) == 0;
}

bool verify_openssl(const VerifyingKey& key, base::ByteView message, const Signature& sig) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (!pkey) {
    ERR_clear_error();
    return false;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  // A refusal leaves entries on this thread's OpenSSL error queue, where a
  // later TLS call on the same thread would find them.
  if (!ok) ERR_clear_error();
  return ok;
}

bool verify(const VerifyingKey& key, base::ByteView message, const Signature& sig) {
  // libsodium also refuses small-order keys and R values and non-canonical
  // keys; those signatures can still be valid by the ordinary check, which
  // OpenSSL performs. Everything libsodium accepts, OpenSSL accepts as well.
  return verify_libsodium(key, message, sig) || verify_openssl(key, message, sig);
}

}  // namespace protocol::ed25519
