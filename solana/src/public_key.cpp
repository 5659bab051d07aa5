#include "solana/public_key.hpp"

#include <openssl/bn.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "base/base58.hpp"
#include "solana/error.hpp"

namespace solana {
namespace {

base::Error invalid_key(std::string what) { return base::Error(std::move(what)).with_kind(Errc::invalid_key); }

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() {
  Bn b(BN_new());
  if (!b) std::abort();  // out of memory
  return b;
}

// The field and curve constants of edwards25519 (RFC 8032, section 5.1):
// p = 2^255 - 19, d = -121665 / 121666 mod p, and the Euler exponent (p - 1) / 2.
struct Curve {
  Bn p = bn(), d = bn(), euler = bn();
  Curve() {
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    Bn t = bn();
    bool ok = ctx && BN_set_bit(p.get(), 255) && BN_sub_word(p.get(), 19) &&
              BN_set_word(t.get(), 121666) && BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get()) &&
              BN_mul_word(d.get(), 121665) && BN_sub(d.get(), p.get(), d.get()) &&
              BN_mod(d.get(), d.get(), p.get(), ctx.get()) && BN_rshift1(euler.get(), p.get());
    if (!ok) std::abort();
  }
};

const Curve& curve() {
  static const Curve c;
  return c;
}

}  // namespace

base::Result<PublicKey> PublicKey::from_bytes(base::ByteView bytes) {
  if (bytes.size() != kSize) {
    return std::unexpected(invalid_key(fmt::format("a public key is {} bytes, not {}", kSize, bytes.size())));
  }
  Bytes b;
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return PublicKey(b);
}

base::Result<PublicKey> PublicKey::from_base58(std::string_view text) {
  // Bounded before decoding: base58 decoding is quadratic in its input.
  if (text.empty() || text.size() > kMaxBase58Size) {
    return std::unexpected(invalid_key(fmt::format("a public key is 32 to 44 base58 characters, not {}", text.size())));
  }
  auto bytes = base::base58::decode(text);
  if (!bytes) {
    return std::unexpected(base::Error("a public key must be base58", std::move(bytes.error())).with_kind(Errc::invalid_key));
  }
  return from_bytes(*bytes);
}

std::string PublicKey::to_base58() const { return base::base58::encode(bytes_); }

bool PublicKey::is_on_curve() const {
  // Decompression: y is the low 255 bits (little-endian), and the key is a
  // point when x^2 = (y^2 - 1) / (d y^2 + 1) has a root, that is when the
  // quotient is zero or a quadratic residue modulo p. As the runtime judges
  // it, y is taken modulo p and the sign bit is not checked against x = 0.
  const Curve& c = curve();
  Bytes le = bytes_;
  le[kSize - 1] &= 0x7f;
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn y = bn(), y2 = bn(), u = bn(), v = bn(), w = bn();
  bool ok = ctx && BN_lebin2bn(le.data(), static_cast<int>(le.size()), y.get()) &&
            BN_mod_sqr(y2.get(), y.get(), c.p.get(), ctx.get()) &&
            BN_mod_sub(u.get(), y2.get(), BN_value_one(), c.p.get(), ctx.get()) &&
            BN_mod_mul(v.get(), c.d.get(), y2.get(), c.p.get(), ctx.get()) &&
            BN_mod_add(v.get(), v.get(), BN_value_one(), c.p.get(), ctx.get());
  if (!ok) std::abort();
  if (BN_is_zero(u.get())) return true;  // y = 1 or y = -1: x = 0
  // d is not a square, so d y^2 + 1 is never zero and has an inverse.
  ok = BN_mod_inverse(w.get(), v.get(), c.p.get(), ctx.get()) &&
       BN_mod_mul(w.get(), w.get(), u.get(), c.p.get(), ctx.get()) &&
       BN_mod_exp(w.get(), w.get(), c.euler.get(), c.p.get(), ctx.get());
  if (!ok) std::abort();
  return BN_is_one(w.get());
}

}  // namespace solana
