// Ed25519 for envelope signatures: the keys of base/ed25519.hpp, verified by
// the ordinary RFC 8032 check, not a strict variant.
//
// A signature under a small-order public key or with a small-order R that
// satisfies the equation is valid, as every peer of the mesh judges it; the
// strict check libp2p and Solana use would refuse envelopes other nodes
// accept. libsodium answers first and only a signature it refuses goes to
// OpenSSL, so honest traffic costs one libsodium verify.
//
//   auto key = protocol::ed25519::SigningKey::from_seed(seed);
//   auto sig = key.sign(message);
//   bool ok = protocol::ed25519::verify(key.public_key(), message, sig);
#pragma once

#include "base/ed25519.hpp"
#include "base/hex.hpp"

namespace protocol::ed25519 {

using Seed = base::ed25519::Seed;
using PublicKey = base::ed25519::PublicKey;
using VerifyingKey = base::ed25519::VerifyingKey;
using Signature = base::ed25519::Signature;
using SigningKey = base::ed25519::SigningKey;

// The ordinary RFC 8032 verification, described above.
inline bool verify(const VerifyingKey& key, base::ByteView message, const Signature& sig) {
  return base::ed25519::verify(key, message, sig);
}

// The two halves of `verify`, for tests and benchmarks that compare them.
inline bool verify_libsodium(const VerifyingKey& key, base::ByteView message, const Signature& sig) {
  return base::ed25519::verify_strict(key, message, sig);
}
inline bool verify_openssl(const VerifyingKey& key, base::ByteView message, const Signature& sig) {
  return base::ed25519::verify_rfc8032(key, message, sig);
}

}  // namespace protocol::ed25519
