/*
 * Runs a three-message key agreement between two peers and turns its result into one cipher for
 * each direction. XXHandshake tracks whose turn it is and feeds public keys and X25519 secrets to
 * SymmetricState, which folds secrets into a chaining key and sent bytes into a running hash.
 * SymmetricState in turn rekeys its CipherState, the ChaCha20-Poly1305 layer that owns the message
 * counter, and passes the hash as associated data, so both peers must process the same bytes in
 * the same order. Calls to write_message and read_message alternate until complete() holds; then
 * split() yields the transport ciphers.
 */
#include "p2p/error.hpp"
#include "secure/noise_state.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace p2p::noise {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

base::Error openssl_error(std::string_view what) { return base::Error(std::string(what) + " failed (OpenSSL)"); }

}  // namespace

// OpenSSL computes the public half from the raw private bytes, so the pair always matches. The
// private key is stored as given, and a failed import or export returns an error instead of a
// half-filled pair.
base::Result<DhKeypair> DhKeypair::from_private(const Key& private_key) {
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  if (!pkey) return std::unexpected(openssl_error("X25519 key import"));
  DhKeypair kp;
  kp.private_key = private_key;
  size_t len = kp.public_key.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), kp.public_key.data(), &len) != 1 || len != kKeySize) {
    return std::unexpected(openssl_error("X25519 public key"));
  }
  return kp;
}

base::Result<DhKeypair> DhKeypair::generate() {
  Key k;
  if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) return std::unexpected(openssl_error("random key"));
  auto kp = from_private(k);
  // The returned pair has its own copy of the private key, so the local one is wiped.
  // OPENSSL_cleanse is used because the compiler may drop a plain memset on memory that is not
  // read again.
  OPENSSL_cleanse(k.data(), k.size());
  return kp;
}

// Each side passes its own private key and the other's public key, and both get the same 32-byte
// secret. The size check comes first because the public key arrives as a span of arbitrary length.
base::Result<Key> dh(const Key& private_key, std::span<const uint8_t> public_key) {
  if (public_key.size() != kKeySize) return base::fail("X25519 public key must be 32 bytes");
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  Pkey pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), public_key.size()));
  if (!priv || !pub) return std::unexpected(openssl_error("X25519 key import"));
  PkeyCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  Key out{};
  size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), pub.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != kKeySize) {
    return base::fail("X25519 key agreement failed (low-order public key?)");
  }
  // A low-order point gives the all-zero secret, which would make every key
  // derived from it known to an attacker.
  if (std::ranges::all_of(out, [](uint8_t b) { return b == 0; })) return base::fail("X25519 gave the zero secret");
  return out;
}

// Hashes the two spans as one joined input without copying them together. The boundary is not part
// of the digest: "ab" with "c" gives the same result as "a" with "bc".
Hash sha256(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Hash out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned len = 0;
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  if (!b.empty()) EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

Hash hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  // RFC 2104 with a 64-byte block; every key used here is at most 32 bytes.
  std::array<uint8_t, 64> k{};
  if (key.size() > k.size()) {
    auto h = sha256(key);
    std::copy(h.begin(), h.end(), k.begin());
  } else {
    // The rest of k stays zero, which is the padding HMAC asks for: a 32-byte key is followed by
    // 32 zero bytes.
    std::copy(key.begin(), key.end(), k.begin());
  }
  std::array<uint8_t, 64> ipad{}, opad{};
  for (size_t i = 0; i < 64; ++i) {
    ipad[i] = k[i] ^ 0x36;
    opad[i] = k[i] ^ 0x5c;
  }
  auto inner = sha256(ipad, data);
  auto outer = sha256(opad, inner);
  OPENSSL_cleanse(k.data(), k.size());
  OPENSSL_cleanse(ipad.data(), ipad.size());
  OPENSSL_cleanse(opad.data(), opad.size());
  return outer;
}

// Extract, then expand: temp is the HMAC of ikm under the chaining key, the first output is
// HMAC(temp, 0x01), and the second is HMAC(temp, first output followed by 0x02), a 33-byte input.
// An empty ikm is valid and is what SymmetricState::split passes.
std::pair<Hash, Hash> hkdf2(std::span<const uint8_t> chaining_key, std::span<const uint8_t> ikm) {
  auto temp = hmac_sha256(chaining_key, ikm);
  const uint8_t one = 0x01;
  auto out1 = hmac_sha256(temp, std::span(&one, 1));
  std::array<uint8_t, kHashSize + 1> buf{};
  std::copy(out1.begin(), out1.end(), buf.begin());
  buf[kHashSize] = 0x02;
  auto out2 = hmac_sha256(temp, buf);
  OPENSSL_cleanse(temp.data(), temp.size());
  return {out1, out2};
}

// ---- CipherState ----

struct CipherState::Ctx {
  // One context per direction, both loaded with the same key, so switching between encrypting and
  // decrypting needs no new key setup. They share the single counter n_ of the CipherState.
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  ~Ctx() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

CipherState::CipherState() : ctx_(std::make_unique<Ctx>()) {}
// The destructor and moves are defined here because unique_ptr needs the full Ctx type to delete
// it, and the header only declares it.
CipherState::~CipherState() = default;
// A moved-from state keeps its key flag and counter but has no contexts left, so it may only be
// destroyed or assigned to.
CipherState::CipherState(CipherState&&) noexcept = default;
CipherState& CipherState::operator=(CipherState&&) noexcept = default;

void CipherState::initialize_key(const Key& key) {
  // The key is loaded once; each message then only sets its nonce.
  EVP_CipherInit_ex(ctx_->enc, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, 1);
  EVP_CipherInit_ex(ctx_->dec, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, 0);
  has_key_ = true;
  // A new key restarts the counter at 0. Loading the same key again would repeat nonces already
  // used with it, which breaks ChaCha20-Poly1305.
  n_ = 0;
}

namespace {

std::array<uint8_t, 12> noise_nonce(uint64_t n) {
  std::array<uint8_t, 12> iv{};
  // Bytes 0 to 3 stay zero and the counter follows, low byte first: n = 0x0102 gives iv[4] = 0x02
  // and iv[5] = 0x01.
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<uint8_t>(n >> (8 * i));
  return iv;
}

}  // namespace

// Without a key the plaintext is appended unchanged and with no tag, as the handshake needs before
// its first shared secret. `plaintext` must not point into `out`, since growing `out` can move its
// storage.
base::Status CipherState::encrypt_with_ad(std::span<const uint8_t> ad, std::span<const uint8_t> plaintext,
                                          base::Bytes& out) {
  if (!has_key_) {
    out.insert(out.end(), plaintext.begin(), plaintext.end());
    return {};
  }
  size_t start = out.size();
  out.resize(start + plaintext.size() + kTagSize);
  auto st = encrypt_into(ad, plaintext, std::span(out).subspan(start));
  // Drops the room added for this message, so on failure the caller's earlier bytes remain and
  // nothing follows them.
  if (!st) out.resize(start);
  return st;
}

base::Status CipherState::encrypt_into(std::span<const uint8_t> ad, std::span<const uint8_t> plaintext,
                                       std::span<uint8_t> out) {
  return encrypt_parts_into(ad, std::span(&plaintext, 1), out);
}

base::Status CipherState::encrypt_parts_into(std::span<const uint8_t> ad,
                                             std::span<const std::span<const uint8_t>> parts, std::span<uint8_t> out) {
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  // The exact size matters because the tag is written right after the text: parts of 10 and 20
  // bytes need 46 bytes with a key and 30 without.
  if (out.size() != total + (has_key_ ? kTagSize : 0)) return base::fail("noise: wrong ciphertext buffer size");
  if (!has_key_) {
    size_t at = 0;
    for (const auto& p : parts) {
      if (!p.empty()) std::memcpy(out.data() + at, p.data(), p.size());
      at += p.size();
    }
    return {};
  }
  // Noise reserves the last nonce; a session never gets near it in practice.
  if (n_ == UINT64_MAX) return base::fail("noise nonce exhausted");
  // OpenSSL takes lengths as int. No part is longer than the total, so this one check covers the
  // casts of the part sizes below.
  if (total > static_cast<size_t>(INT_MAX)) return base::fail("noise: message too large");
  auto iv = noise_nonce(n_);
  int len = 0;
  // Null cipher and key arguments keep what initialize_key loaded; the call sets the nonce and
  // starts a new message.
  bool ok = EVP_CipherInit_ex(ctx_->enc, nullptr, nullptr, nullptr, iv.data(), 1) == 1;
  // A null output pointer tells OpenSSL that the input is associated data, which is authenticated
  // but not encrypted. It has to go in before any plaintext.
  if (ok && !ad.empty()) ok = EVP_CipherUpdate(ctx_->enc, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  size_t at = 0;
  for (const auto& p : parts) {
    if (!ok) break;
    if (p.empty()) continue;
    // A stream cipher: each update writes exactly what it is given.
    ok = EVP_CipherUpdate(ctx_->enc, out.data() + at, &len, p.data(), static_cast<int>(p.size())) == 1 &&
         static_cast<size_t>(len) == p.size();
    at += p.size();
  }
  ok = ok && EVP_CipherFinal_ex(ctx_->enc, out.data() + total, &len) == 1;
  // The tag exists only after the final call, so this order is fixed.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx_->enc, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), out.data() + total) == 1;
  if (!ok) return std::unexpected(openssl_error("ChaCha20-Poly1305 encryption"));
  ++n_;
  return {};
}

base::Status CipherState::decrypt_with_ad(std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext,
                                          base::Bytes& out) {
  if (!has_key_) {
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
    return {};
  }
  // Must precede the resize below: with fewer than 16 bytes the unsigned subtraction would wrap to
  // a huge size.
  if (ciphertext.size() < kTagSize) return base::fail("noise message shorter than its authentication tag");
  size_t start = out.size();
  out.resize(start + ciphertext.size() - kTagSize);
  auto st = decrypt_into(ad, ciphertext, std::span(out).subspan(start));
  if (!st) out.resize(start);
  return st;
}

base::Status CipherState::decrypt_into(std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext,
                                       std::span<uint8_t> out) {
  if (!has_key_) {
    if (out.size() != ciphertext.size()) return base::fail("noise: wrong plaintext buffer size");
    std::memcpy(out.data(), ciphertext.data(), ciphertext.size());
    return {};
  }
  if (ciphertext.size() < kTagSize) return base::fail("noise message shorter than its authentication tag");
  size_t body = ciphertext.size() - kTagSize;
  if (out.size() != body) return base::fail("noise: wrong plaintext buffer size");
  if (n_ == UINT64_MAX) return base::fail("noise nonce exhausted");
  auto iv = noise_nonce(n_);
  // The tag is copied out because the ctrl call takes a non-const pointer, while the ciphertext
  // span is read-only.
  uint8_t tag[kTagSize];
  std::memcpy(tag, ciphertext.data() + body, kTagSize);
  int len = 0;
  bool ok = EVP_CipherInit_ex(ctx_->dec, nullptr, nullptr, nullptr, iv.data(), 0) == 1;
  if (ok && !ad.empty()) ok = EVP_CipherUpdate(ctx_->dec, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  if (ok && body > 0) {
    // This writes plaintext before the tag has been checked; `out` must not be used until the
    // final call below succeeds.
    ok = EVP_CipherUpdate(ctx_->dec, out.data(), &len, ciphertext.data(), static_cast<int>(body)) == 1;
  }
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx_->dec, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag) == 1;
  // A stream cipher has no bytes left over at the end, so this buffer just gives the final call
  // somewhere to point. The call's result is the tag check.
  uint8_t final_block[16];
  ok = ok && EVP_CipherFinal_ex(ctx_->dec, final_block, &len) == 1;
  if (!ok) {
    // Wipes the unauthenticated plaintext already written, so a caller that overlooks the error
    // finds zeros.
    OPENSSL_cleanse(out.data(), body);
    return base::fail(base::Error("noise message failed authentication").with_kind(Errc::invalid_signature));
  }
  // Counts decrypted messages on the same counter as encrypted ones. In the handshake the
  // initiator decrypts the second message's payload with nonce 0, then encrypts its static key
  // with nonce 1 under the same key.
  ++n_;
  return {};
}

// ---- SymmetricState ----

SymmetricState::SymmetricState() {
  static_assert(kProtocolName.size() == kHashSize, "the name is used as the initial hash as it is");
  std::copy(kProtocolName.begin(), kProtocolName.end(), h_.begin());
  // The chaining key starts as the bare protocol name, so it is copied before the next line
  // changes h_. Hashing the empty prologue still replaces h_ with a new digest.
  ck_ = h_;
  mix_hash({});  // empty prologue
}

// The first HKDF output replaces the chaining key and the second becomes the cipher key, with the
// counter back at 0. Each key thus depends on every secret mixed in so far, and on their order.
void SymmetricState::mix_key(std::span<const uint8_t> ikm) {
  auto [ck, k] = hkdf2(ck_, ikm);
  ck_ = ck;
  cipher_.initialize_key(k);
  OPENSSL_cleanse(k.data(), k.size());
}

void SymmetricState::mix_hash(std::span<const uint8_t> data) { h_ = sha256(h_, data); }

// The hash before this message is the associated data, and afterwards the hash takes in the
// ciphertext with its tag, not the plaintext. `start` leaves out earlier fields already in `out`,
// which were hashed when they were added.
base::Status SymmetricState::encrypt_and_hash(std::span<const uint8_t> plaintext, base::Bytes& out) {
  size_t start = out.size();
  if (auto st = cipher_.encrypt_with_ad(h_, plaintext, out); !st) return st;
  mix_hash(std::span(out).subspan(start));
  return {};
}

base::Status SymmetricState::decrypt_and_hash(std::span<const uint8_t> ciphertext, base::Bytes& out) {
  if (auto st = cipher_.decrypt_with_ad(h_, ciphertext, out); !st) return st;
  // Hashes the received bytes just as the sender did. After a failed decryption this is not
  // reached and h_ stays as it was.
  mix_hash(ciphertext);
  return {};
}

// Both peers derive the same k1 and k2 from the final chaining key. The state is not changed, so a
// second call returns the same keys with counters at 0; use one pair per handshake.
std::pair<CipherState, CipherState> SymmetricState::split() const {
  auto [k1, k2] = hkdf2(ck_, {});
  CipherState c1, c2;
  c1.initialize_key(k1);
  c2.initialize_key(k2);
  OPENSSL_cleanse(k1.data(), k1.size());
  OPENSSL_cleanse(k2.data(), k2.size());
  return {std::move(c1), std::move(c2)};
}

// ---- XXHandshake ----

XXHandshake::XXHandshake(bool initiator, DhKeypair local_static, std::optional<DhKeypair> ephemeral)
    : initiator_(initiator), s_(local_static), e_(ephemeral) {}

// Even steps belong to the initiator and odd ones to the responder: at step 1 the initiator gets
// false and the responder true. A failed handshake (-1) and a finished one (3) give false to both.
bool XXHandshake::my_turn() const { return step_ >= 0 && step_ < 3 && ((step_ % 2 == 0) == initiator_); }

// Besides the payload, the three messages take 32, 96 and 64 bytes. The second, for example, is a
// 32-byte ephemeral key, a 48-byte encrypted static key and the payload's 16-byte tag.
base::Result<base::Bytes> XXHandshake::write_message(std::span<const uint8_t> payload) {
  if (!my_turn()) return base::fail("noise handshake: not our turn to write");
  int step = step_;
  step_ = -1;  // until this message is done; a failure leaves the handshake dead
  base::Bytes out;
  auto fresh_ephemeral = [&]() -> base::Status {
    if (!e_) {
      auto e = DhKeypair::generate();
      if (!e) return std::unexpected(std::move(e.error()));
      e_ = *e;
    }
    out.insert(out.end(), e_->public_key.begin(), e_->public_key.end());
    // The ephemeral key travels in the clear, but hashing it ties it to every later tag, so a
    // changed key makes the next authenticated field fail.
    sym_.mix_hash(e_->public_key);
    return {};
  };
  if (step == 0) {  // -> e
    if (auto st = fresh_ephemeral(); !st) return std::unexpected(std::move(st.error()));
  } else if (step == 1) {  // <- e, ee, s, es
    if (auto st = fresh_ephemeral(); !st) return std::unexpected(std::move(st.error()));
    // re_ is set here: step 1 is reached only after read_message has handled step 0.
    auto ee = dh(e_->private_key, *re_);
    if (!ee) return std::unexpected(std::move(ee.error()));
    sym_.mix_key(*ee);
    // Encrypted under the key from ee, so the static key is not sent in the clear. It must come
    // before es is mixed in, as the reader needs this key to compute es.
    if (auto st = sym_.encrypt_and_hash(s_.public_key, out); !st) return std::unexpected(std::move(st.error()));
    auto es = dh(s_.private_key, *re_);
    if (!es) return std::unexpected(std::move(es.error()));
    sym_.mix_key(*es);
  } else {  // -> s, se
    if (auto st = sym_.encrypt_and_hash(s_.public_key, out); !st) return std::unexpected(std::move(st.error()));
    auto se = dh(s_.private_key, *re_);
    if (!se) return std::unexpected(std::move(se.error()));
    sym_.mix_key(*se);
  }
  // In the first message no key exists yet, so its payload is sent unencrypted. In the later two
  // it is sealed under the key just mixed in.
  if (auto st = sym_.encrypt_and_hash(payload, out); !st) return std::unexpected(std::move(st.error()));
  if (out.size() > kMaxMessageSize) return base::fail("noise handshake message too large");
  step_ = step + 1;
  return out;
}

base::Result<base::Bytes> XXHandshake::read_message(std::span<const uint8_t> message) {
  // The range check is needed besides my_turn(), which is also false for a dead or finished
  // handshake.
  if (step_ < 0 || step_ >= 3 || my_turn()) return base::fail("noise handshake: unexpected message");
  int step = step_;
  step_ = -1;
  // Cuts n bytes off the front of `message`; what is left after the key fields is the payload.
  auto take = [&](size_t n) -> std::optional<std::span<const uint8_t>> {
    if (message.size() < n) return std::nullopt;
    auto head = message.first(n);
    message = message.subspan(n);
    return head;
  };
  auto read_ephemeral = [&]() -> base::Status {
    auto e = take(kKeySize);
    if (!e) return base::fail("noise handshake message too short");
    Key k;
    std::copy(e->begin(), e->end(), k.begin());
    re_ = k;
    sym_.mix_hash(*e);
    return {};
  };
  auto read_static = [&]() -> base::Status {
    // A key is always in place by now, from ee in the second message or es in the third. The field
    // is therefore 48 bytes and decrypts to exactly the 32 that fit in k.
    auto s = take(kKeySize + kTagSize);
    if (!s) return base::fail("noise handshake message too short");
    base::Bytes plain;
    if (auto st = sym_.decrypt_and_hash(*s, plain); !st) {
      return base::fail(std::move(st.error()).context("noise handshake: remote static key"));
    }
    Key k;
    std::copy(plain.begin(), plain.end(), k.begin());
    // Set before the payload's tag is checked, and that tag is what shows the remote holds the
    // matching private key. Rely on it only once complete() is true.
    rs_ = k;
    return {};
  };
  auto mix_dh = [&](const Key& priv, const Key& pub) -> base::Status {
    auto secret = dh(priv, pub);
    if (!secret) return std::unexpected(std::move(secret.error()));
    sym_.mix_key(*secret);
    return {};
  };
  base::Status st;
  if (step == 0) {  // responder reads -> e
    st = read_ephemeral();
  } else if (step == 1) {  // initiator reads <- e, ee, s, es
    st = read_ephemeral();
    if (st) st = mix_dh(e_->private_key, *re_);
    if (st) st = read_static();
    // The same secret the responder gets from its static private key and our ephemeral public key.
    if (st) st = mix_dh(e_->private_key, *rs_);
  } else {  // responder reads -> s, se
    st = read_static();
    if (st) st = mix_dh(e_->private_key, *rs_);
  }
  if (!st) return std::unexpected(std::move(st.error()));
  base::Bytes payload;
  // The third message, for instance, needs at least 16 bytes after its static key even for an
  // empty payload. The first has no key yet, so nothing at all may follow its ephemeral key.
  if (sym_.has_key() && message.size() < kTagSize) return base::fail("noise handshake message too short");
  if (auto d = sym_.decrypt_and_hash(message, payload); !d) {
    return base::fail(std::move(d.error()).context("noise handshake: payload"));
  }
  step_ = step + 1;
  return payload;
}

// The first cipher carries initiator-to-responder traffic, so the responder swaps the pair and
// both sides get (send, receive). Call it after complete(), when the last secret has been mixed
// in.
std::pair<CipherState, CipherState> XXHandshake::split() const {
  auto [c1, c2] = sym_.split();
  if (initiator_) return {std::move(c1), std::move(c2)};
  return {std::move(c2), std::move(c1)};
}

}  // namespace p2p::noise
