#include "base/ed25519.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace base::ed25519 {
namespace {

void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; the constant makes later calls
  // one load. -1 means no usable random source: nothing can be signed safely.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

struct EvpPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

}  // namespace

PublicKey public_key_from_seed(const Seed& seed) {
  ensure_sodium();
  PublicKey pub;
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> secret;
  crypto_sign_seed_keypair(pub.data(), secret.data(), seed.data());
  sodium_memzero(secret.data(), secret.size());
  return pub;
}

SigningKey SigningKey::from_seed(const Seed& seed) {
  ensure_sodium();
  SigningKey key;
  crypto_sign_seed_keypair(key.public_.data(), key.secret_.data(), seed.data());
  return key;
}

SigningKey SigningKey::generate() {
  ensure_sodium();
  Seed seed;
  randombytes_buf(seed.data(), seed.size());
  SigningKey key = from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

SigningKey::~SigningKey() { sodium_memzero(secret_.data(), secret_.size()); }

Seed SigningKey::seed() const {
  Seed seed;
  std::memcpy(seed.data(), secret_.data(), seed.size());
  return seed;
}

Signature SigningKey::sign(ByteView message) const {
  ensure_sodium();
  Signature sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

bool verify_strict(const PublicKey& key, ByteView message, const Signature& sig) {
  ensure_sodium();
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key.data()) == 0;
}

bool verify_rfc8032(const PublicKey& key, ByteView message, const Signature& sig) {
  std::unique_ptr<EVP_PKEY, EvpPkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> ctx(pkey ? EVP_MD_CTX_new() : nullptr);
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
  // A refusal leaves entries on this thread's OpenSSL error queue, where a
  // later TLS call on the same thread would find them.
  if (!ok) ERR_clear_error();
  return ok;
}

bool verify(const PublicKey& key, ByteView message, const Signature& sig) {
  // libsodium also refuses small-order keys and R values and non-canonical
  // keys; those signatures can still be valid by the ordinary check, which
  // OpenSSL performs. Everything libsodium accepts, OpenSSL accepts as well.
  return verify_strict(key, message, sig) || verify_rfc8032(key, message, sig);
}

}  // namespace base::ed25519
