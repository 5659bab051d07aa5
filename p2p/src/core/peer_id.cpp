/*
 * Builds, parses and prints peer ids, which are held as the raw bytes of a multihash: a varint
 * code, a varint length, then that many digest bytes. Text goes through parse, which decodes it
 * and passes the bytes to from_bytes, directly or by way of from_cid, so text and binary input
 * meet the same checks. Ids made from a key skip those checks, as from_public_key lays out the
 * multihash itself.
 */
#include "p2p/peer_id.hpp"

#include <sodium.h>

#include <array>
#include <string_view>

#include "base/base58.hpp"
#include "base/text.hpp"
#include "p2p/varint.hpp"

namespace p2p {
namespace {

// Multihash codes.
constexpr uint64_t kIdentity = 0x00;
constexpr uint64_t kSha256 = 0x12;
// The libp2p-key multicodec of a CIDv1 peer id.
constexpr uint64_t kLibp2pKey = 0x72;

// A character's index is its 5-bit value: 'a' is 0, 'z' 25, '2' 26 and '7' 31. Encoder and decoder
// both rely on this order.
constexpr std::string_view kBase32 = "abcdefghijklmnopqrstuvwxyz234567";

// The low `bits` bits of buffer are still to be written. Bits already written stay above them and
// are masked off by & 31. The byte ff gives 31 ('7') with 3 bits left, which become 28 ('4'), so
// "74".
std::string base32_encode(base::ByteView bytes) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kBase32[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // The last 1 to 4 bits are moved to the top of their group, with zeros below them; base32_decode
  // insists on those zeros.
  if (bits > 0) out.push_back(kBase32[(buffer << (5 - bits)) & 31]);
  return out;
}

// RFC 4648 base32 without padding, in one letter case.
base::Result<base::Bytes> base32_decode(std::string_view text, bool upper) {
  base::Bytes out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = -1;
    char lower = upper ? base::ascii_lower(c) : c;
    // Must come before the lookup, which sees only the folded character and would let mixed case
    // through. In the other mode capitals fail by themselves, as kBase32 has none.
    if (upper && c >= 'a' && c <= 'z') return base::fail("invalid base32 character");
    if (auto pos = kBase32.find(lower); pos != std::string_view::npos) v = static_cast<int>(pos);
    if (v < 0) return base::fail("invalid base32 character");
    buffer = (buffer << 5) | static_cast<uint32_t>(v);
    bits += 5;
    // At most 7 bits are carried over, so one character brings the count to 12 at most and
    // completes no more than one byte.
    if (bits >= 8) {
      out.push_back(static_cast<uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
    }
    // Keeps only the bits not yet output, which the final check depends on. "74" ends with buffer
    // 0 and passes; "75" leaves a 1 behind and is refused.
    buffer &= (1u << bits) - 1;
  }
  // Leftover bits must be padding zeros of the last character, fewer than 5.
  if (bits >= 5 || buffer != 0) return base::fail("invalid base32 length");
  return out;
}

base::Result<PeerId> from_cid(base::ByteView cid) {
  auto version = varint::decode(cid);
  if (!version || version->value != 1) return base::fail("peer id CID must be CIDv1");
  auto codec = varint::decode(cid.subspan(version->size));
  if (!codec || codec->value != kLibp2pKey) return base::fail("peer id CID must use the libp2p-key codec");
  // What follows the version and codec is the multihash, with nothing after it: from_bytes refuses
  // surplus bytes.
  return PeerId::from_bytes(cid.subspan(version->size + codec->size));
}

}  // namespace

PeerId PeerId::from_public_key(const PublicKey& key) {
  base::Bytes encoded = key.to_protobuf();
  base::Bytes mh;
  // A short key is stored whole, so public_key() can recover it from the id. A longer one leaves
  // only its hash.
  if (encoded.size() <= kMaxInlineKeySize) {
    varint::encode(kIdentity, mh);
    varint::encode(encoded.size(), mh);
    mh.insert(mh.end(), encoded.begin(), encoded.end());
  } else {
    std::array<uint8_t, crypto_hash_sha256_BYTES> digest;
    crypto_hash_sha256(digest.data(), encoded.data(), encoded.size());
    varint::encode(kSha256, mh);
    varint::encode(digest.size(), mh);
    mh.insert(mh.end(), digest.begin(), digest.end());
  }
  return PeerId(std::move(mh));
}

base::Result<PeerId> PeerId::from_bytes(base::ByteView multihash) {
  auto code = varint::decode(multihash);
  if (!code) return base::fail("invalid peer id multihash", std::move(code.error()));
  auto len = varint::decode(multihash.subspan(code->size));
  if (!len) return base::fail("invalid peer id multihash", std::move(len.error()));
  size_t header = code->size + len->size;
  // The length must match exactly, so trailing bytes fail as well as missing ones. A SHA-256 id
  // has 34 bytes: 2 of header, and a stated length of 32 equal to 34 - 2.
  if (len->value != multihash.size() - header) return base::fail("peer id multihash length does not match its digest");
  base::ByteView digest = multihash.subspan(header);
  if (code->value == kIdentity) {
    // The key is parsed only as a check; the id keeps the bytes as they came.
    if (auto key = PublicKey::from_protobuf(digest); !key) {
      return base::fail("peer id does not inline a valid public key", std::move(key.error()));
    }
  } else if (code->value == kSha256) {
    if (digest.size() != 32) return base::fail("peer id sha2-256 digest must be 32 bytes");
  } else {
    return base::fail(fmt::format("peer id uses unsupported multihash code 0x{:x}", code->value));
  }
  return PeerId(base::Bytes(multihash.begin(), multihash.end()));
}

base::Result<PeerId> PeerId::parse(std::string_view text) {
  if (text.empty()) return base::fail("empty peer id");
  // CIDv1 behind a multibase prefix; the legacy form begins "1" or "Qm".
  base::Result<PeerId> out = base::fail("invalid peer id");
  if (text[0] == 'b' || text[0] == 'B') {
    auto bytes = base32_decode(text.substr(1), text[0] == 'B');
    if (!bytes) return base::fail(fmt::format("invalid peer id '{}'", text), std::move(bytes.error()));
    out = from_cid(*bytes);
  } else if (text[0] == 'z') {
    auto bytes = base::base58::decode(text.substr(1));
    if (!bytes) return base::fail(fmt::format("invalid peer id '{}'", text), std::move(bytes.error()));
    out = from_cid(*bytes);
  } else {
    // No prefix to strip here. Ids from from_public_key start with byte 00 or with 12 20, which
    // base58 writes as "1" or "Qm", so they can't be taken for the prefixes tested above.
    auto bytes = base::base58::decode(text);
    if (!bytes) return base::fail(fmt::format("invalid peer id '{}'", text), std::move(bytes.error()));
    out = from_bytes(*bytes);
  }
  if (!out) return base::fail(fmt::format("invalid peer id '{}'", text), std::move(out.error()));
  return out;
}

PeerId PeerId::random() { return from_public_key(Keypair::generate().public_key()); }

std::string PeerId::to_string() const { return base::base58::encode(multihash_); }

// Version and codec are both below 128 and take one byte each, so the CID is 01 72 followed by the
// multihash. The leading "b" sends parse to its lower-case base32 branch.
std::string PeerId::to_cid_string() const {
  base::Bytes cid;
  varint::encode(1, cid);
  varint::encode(kLibp2pKey, cid);
  cid.insert(cid.end(), multihash_.begin(), multihash_.end());
  return "b" + base32_encode(cid);
}

std::optional<PublicKey> PeerId::public_key() const {
  // A hashed id can't give its key back, so the caller gets nullopt and must obtain the key
  // elsewhere.
  if (multihash_.empty() || multihash_[0] != kIdentity) return std::nullopt;
  auto len = varint::decode(base::ByteView(multihash_).subspan(1));
  if (!len) return std::nullopt;
  auto key = PublicKey::from_protobuf(base::ByteView(multihash_).subspan(1 + len->size));
  if (!key) return std::nullopt;
  return *key;
}

// Derives the id afresh from the key, which works for hashed ids too, where public_key() has
// nothing to return.
bool PeerId::matches(const PublicKey& key) const { return from_public_key(key) == *this; }

}  // namespace p2p

size_t std::hash<p2p::PeerId>::operator()(const p2p::PeerId& id) const noexcept {
  const auto& b = id.to_bytes();
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
