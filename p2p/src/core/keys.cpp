/*
 * Encodes, decodes and uses libp2p identity keys. One two-field protobuf codec serves public and
 * private keys, and each caller then checks the data for its key type. Verification sends Ed25519
 * to the base library and loads the other types into OpenSSL on each call, so a key that passed
 * parsing can still turn out unusable there. Private keys are Ed25519 only and are rebuilt from
 * their seed.
 */
#include "p2p/error.hpp"
#include "p2p/keys.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "p2p/varint.hpp"

namespace p2p {
namespace ed25519 {

bool verify(const PublicKey& key, base::ByteView message, base::ByteView signature) {
  // The copy below reads a full signature's worth of bytes, so the length has to match first.
  if (signature.size() != kSignatureSize) return false;
  Signature sig;
  std::memcpy(sig.data(), signature.data(), sig.size());
  return base::ed25519::verify_strict(key, message, sig);
}

}  // namespace ed25519

std::string_view to_string(KeyType type) {
  switch (type) {
    case KeyType::rsa: return "RSA";
    case KeyType::ed25519: return "Ed25519";
    case KeyType::secp256k1: return "Secp256k1";
    case KeyType::ecdsa: return "ECDSA";
  }
  return "unknown";
}

namespace {

// The two-field messages `PublicKey` and `PrivateKey`:
//   field 1 (varint): KeyType, field 2 (bytes): Data.
base::Bytes encode_key_message(KeyType type, base::ByteView data) {
  base::Bytes out;
  // Eight spare bytes cover two tags, a one-byte type and a length varint of up to five bytes.
  out.reserve(data.size() + 8);
  // A protobuf tag is the field number shifted left by three, plus the wire type: field 1 as a
  // varint is 0x08, and field 2 as bytes is 0x12.
  out.push_back(0x08);
  varint::encode(static_cast<uint8_t>(type), out);
  out.push_back(0x12);
  varint::encode(data.size(), out);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The data is a view into the buffer given to decode_key_message, so it must not outlive that
// buffer.
struct KeyMessage {
  KeyType type;
  base::ByteView data;
};

// Only the deterministic encoding is accepted: tag 1 then tag 2, each once,
// minimal varints, and nothing after the data.
base::Result<KeyMessage> decode_key_message(base::ByteView in, size_t max_data) {
  if (in.size() < 2 || in[0] != 0x08) return base::fail("key protobuf: expected the key type field first");
  auto type = varint::decode(in.subspan(1));
  if (!type) return base::fail("key protobuf: bad key type", std::move(type.error()));
  // Rejecting larger values here keeps the cast at the end within the known key types.
  if (type->value > static_cast<uint64_t>(KeyType::ecdsa)) {
    return base::fail(fmt::format("key protobuf: unknown key type {}", type->value));
  }
  // An Ed25519 public key is 08 01 12 20 followed by 32 bytes: pos is 2 at the second tag, 3 at
  // the length and 4 at the data, and 36 - 4 matches the length 0x20.
  size_t pos = 1 + type->size;
  if (pos >= in.size() || in[pos] != 0x12) return base::fail("key protobuf: expected the key data field after the type");
  ++pos;
  auto len = varint::decode(in.subspan(pos));
  if (!len) return base::fail("key protobuf: bad key data length", std::move(len.error()));
  pos += len->size;
  if (len->value != in.size() - pos) return base::fail("key protobuf: key data length does not match the message");
  if (len->value > max_data) return base::fail("key protobuf: key data too large");
  return KeyMessage{static_cast<KeyType>(type->value), in.subspan(pos)};
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

base::Result<Pkey> der_public_key(base::ByteView der, int expected_id) {
  const unsigned char* p = der.data();
  Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // d2i_PUBKEY moves p past what it consumed, so comparing it with the end rejects bytes left over
  // after a valid key.
  if (!key || p != der.data() + der.size()) return base::fail("not a DER public key");
  // The type in the protobuf and the algorithm inside the DER are separate claims, and they have
  // to agree.
  if (EVP_PKEY_get_base_id(key.get()) != expected_id) return base::fail("DER public key of the wrong algorithm");
  return key;
}

base::Result<Pkey> secp256k1_public_key(base::ByteView point) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return base::fail("secp256k1 unavailable");
  // OSSL_PARAM entries point to their values and take non-const memory, so the group name and the
  // point sit in local buffers that live until EVP_PKEY_fromdata has run.
  char group[] = "secp256k1";
  base::Bytes copy(point.begin(), point.end());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, copy.data(), copy.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1 || raw == nullptr) {
    return base::fail("not a secp256k1 point");
  }
  return Pkey(raw);
}

// libp2p signs RSA, Secp256k1 and ECDSA messages over their SHA-256 digest.
bool openssl_verify(EVP_PKEY* key, base::ByteView message, base::ByteView signature) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
  // The call returns 1 only for a valid signature. Errors can give a negative number, which would
  // count as true without the comparison.
  return EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

base::Error bad_signature(std::string why) { return base::Error(std::move(why)).with_kind(Errc::invalid_signature); }

// RSA verification cost grows with the modulus; a peer must not make us
// spend seconds per signature.
constexpr int kMaxRsaBits = 8192;

}  // namespace

PublicKey::PublicKey(const ed25519::PublicKey& key)
    : type_(KeyType::ed25519), data_(key.begin(), key.end()) {}

// Checks only the shape of the data. Whether a point is on the curve, or the DER parses, comes out
// when verify loads the key.
base::Result<PublicKey> PublicKey::from_protobuf(base::ByteView bytes) {
  auto msg = decode_key_message(bytes, kMaxDataSize);
  if (!msg) return std::unexpected(std::move(msg.error()));
  switch (msg->type) {
    case KeyType::ed25519:
      if (msg->data.size() != ed25519::kPublicKeySize) return base::fail("Ed25519 public key must be 32 bytes");
      break;
    case KeyType::secp256k1:
      // A compressed point is one prefix byte, 0x02 or 0x03 for the parity of y, followed by the
      // 32-byte x coordinate.
      if (msg->data.size() != 33 || (msg->data[0] != 0x02 && msg->data[0] != 0x03)) {
        return base::fail("Secp256k1 public key must be a 33-byte compressed point");
      }
      break;
    case KeyType::rsa:
    case KeyType::ecdsa:
      if (msg->data.empty()) return base::fail(fmt::format("empty {} public key", to_string(msg->type)));
      break;
  }
  return PublicKey(msg->type, base::Bytes(msg->data.begin(), msg->data.end()));
}

base::Bytes PublicKey::to_protobuf() const { return encode_key_message(type_, data_); }

std::optional<ed25519::PublicKey> PublicKey::as_ed25519() const {
  if (type_ != KeyType::ed25519 || data_.size() != ed25519::kPublicKeySize) return std::nullopt;
  ed25519::PublicKey out;
  std::memcpy(out.data(), data_.data(), out.size());
  return out;
}

base::Status PublicKey::verify(base::ByteView message, base::ByteView signature) const {
  if (auto ed = as_ed25519()) {
    if (ed25519::verify(*ed, message, signature)) return {};
    return std::unexpected(bad_signature("invalid Ed25519 signature"));
  }
  // ECDSA is the remaining case here, because as_ed25519 has already taken the Ed25519 keys.
  base::Result<Pkey> key = type_ == KeyType::secp256k1 ? secp256k1_public_key(data_)
                           : type_ == KeyType::rsa      ? der_public_key(data_, EVP_PKEY_RSA)
                                                        : der_public_key(data_, EVP_PKEY_EC);
  if (!key) {
    return std::unexpected(
        base::Error(fmt::format("unusable {} public key", to_string(type_)), std::move(key.error()))
            .with_kind(Errc::invalid_signature));
  }
  // The modulus size is known only once the key is loaded, so the limit sits between loading and
  // the costly signature check.
  if (type_ == KeyType::rsa && EVP_PKEY_get_bits(key->get()) > kMaxRsaBits) {
    return std::unexpected(bad_signature("RSA key larger than 8192 bits"));
  }
  if (openssl_verify(key->get(), message, signature)) return {};
  return std::unexpected(bad_signature(fmt::format("invalid {} signature", to_string(type_))));
}

base::Result<Keypair> Keypair::from_protobuf(base::ByteView bytes) {
  // 96 bytes is the longest form accepted below: the seed followed by the public key twice.
  auto msg = decode_key_message(bytes, 96);
  if (!msg) return std::unexpected(std::move(msg.error()));
  if (msg->type != KeyType::ed25519) return base::fail(fmt::format("unsupported private key type {}", to_string(msg->type)));
  const auto& d = msg->data;
  if (d.size() != 32 && d.size() != 64 && d.size() != 96) return base::fail("Ed25519 private key must be 32, 64 or 96 bytes");
  ed25519::Seed seed;
  std::memcpy(seed.data(), d.data(), seed.size());
  Keypair kp = from_seed(seed);
  // Wiped before the checks below, so that none of their returns leaves this copy of the seed on
  // the stack.
  sodium_memzero(seed.data(), seed.size());
  const auto& pub = kp.signing_key().public_key();
  // A 32-byte key has nothing to compare and skips the loop. With 64 bytes the public key at
  // offset 32 is checked, and with 96 bytes the one at offset 64 as well.
  for (size_t off = 32; off < d.size(); off += 32) {
    if (std::memcmp(d.data() + off, pub.data(), pub.size()) != 0) {
      return base::fail("Ed25519 private key: public half does not match the seed");
    }
  }
  return kp;
}

base::Bytes Keypair::to_protobuf() const {
  auto seed = key_.seed();
  // Writes the 64-byte form, seed then public key, which from_protobuf accepts.
  std::array<uint8_t, 64> data;
  std::memcpy(data.data(), seed.data(), 32);
  std::memcpy(data.data() + 32, key_.public_key().data(), 32);
  base::Bytes out = encode_key_message(KeyType::ed25519, data);
  // sodium_memzero is not optimised away as a plain memset of dying memory can be. The returned
  // bytes still hold the seed, so the caller has to look after them.
  sodium_memzero(seed.data(), seed.size());
  sodium_memzero(data.data(), data.size());
  return out;
}

}  // namespace p2p
