// Keys: Ed25519 signing keys and the libp2p key encodings.
//
// Our own keys are always Ed25519. Remote peers may present any key type
// libp2p defines (RSA, Ed25519, Secp256k1, ECDSA) in the `PublicKey`
// protobuf of the libp2p peer-id specification; they are decoded, give a
// peer id, and verify signatures (Ed25519 by the strict check of
// base/ed25519.hpp, the others through OpenSSL: SHA-256, then PKCS#1 v1.5 or
// DER ECDSA).
//
//   auto kp = p2p::Keypair::generate();
//   auto sig = kp.sign(message);
//   auto pk = p2p::PublicKey::from_protobuf(bytes);   // a remote's key
//   if (auto ok = pk->verify(message, sig); !ok) ...
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/ed25519.hpp"
#include "base/error.hpp"
#include "base/hex.hpp"
#include "p2p/error.hpp"

namespace p2p {

namespace ed25519 {

using base::ed25519::kPublicKeySize;
using base::ed25519::kSeedSize;
using base::ed25519::kSignatureSize;

using Seed = base::ed25519::Seed;
using PublicKey = base::ed25519::PublicKey;
using Signature = base::ed25519::Signature;
// An Ed25519 signing key: the 32-byte RFC 8032 seed with its public key.
// The secret is wiped when the object goes away.
using SigningKey = base::ed25519::SigningKey;

// True when `signature` is a valid Ed25519 signature of `message` by `key`
// under the strict rules (base::ed25519::verify_strict: a small-order key or
// R value is refused even where the equation holds, so no peer can present
// a key that "signs" everything). A signature of another length is refused.
bool verify(const PublicKey& key, base::ByteView message, base::ByteView signature);

}  // namespace ed25519

// The key types of the libp2p `KeyType` enum, with their wire values.
enum class KeyType : uint8_t { rsa = 0, ed25519 = 1, secp256k1 = 2, ecdsa = 3 };
std::string_view to_string(KeyType type);

// A libp2p public key: its type and its type-specific bytes (`Data`).
class PublicKey {
 public:
  // Keys larger than this are refused when decoded (16384-bit RSA fits).
  static constexpr size_t kMaxDataSize = 4096;

  explicit PublicKey(const ed25519::PublicKey& key);

  // Decodes the `PublicKey` protobuf. The encoding must be the deterministic
  // one libp2p requires (both fields, in order, minimal varints, nothing
  // else), since peer ids are computed over these very bytes. An Ed25519 key
  // must be 32 bytes, a Secp256k1 key a 33-byte compressed point; RSA and
  // ECDSA data are taken as DER and checked when used.
  static base::Result<PublicKey> from_protobuf(base::ByteView bytes);
  base::Bytes to_protobuf() const;

  KeyType type() const { return type_; }
  const base::Bytes& data() const { return data_; }
  std::optional<ed25519::PublicKey> as_ed25519() const;

  // Ok when `signature` is a valid signature of `message` by this key; the
  // error (kind "invalid_signature") says why not.
  base::Status verify(base::ByteView message, base::ByteView signature) const;

  bool operator==(const PublicKey&) const = default;

 private:
  PublicKey(KeyType type, base::Bytes data) : type_(type), data_(std::move(data)) {}
  KeyType type_;
  base::Bytes data_;
};

// A libp2p keypair. The node's own keys are Ed25519.
class Keypair {
 public:
  explicit Keypair(ed25519::SigningKey key) : key_(std::move(key)) {}
  static Keypair generate() { return Keypair(ed25519::SigningKey::generate()); }
  static Keypair from_seed(const ed25519::Seed& seed) { return Keypair(ed25519::SigningKey::from_seed(seed)); }

  // The `PrivateKey` protobuf: type Ed25519, data seed || public key (64
  // bytes). Decoding also takes the 32-byte seed alone and the old 96-byte
  // form (seed || public || public); a public half that does not match the
  // seed is refused.
  static base::Result<Keypair> from_protobuf(base::ByteView bytes);
  base::Bytes to_protobuf() const;

  const ed25519::SigningKey& signing_key() const { return key_; }
  PublicKey public_key() const { return PublicKey(key_.public_key()); }
  ed25519::Signature sign(base::ByteView message) const { return key_.sign(message); }

 private:
  ed25519::SigningKey key_;
};

}  // namespace p2p
