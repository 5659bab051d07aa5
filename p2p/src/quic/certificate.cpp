/*
 * Makes and checks self-signed certificates that tie a TLS key to a libp2p host key. On the making
 * side a fresh key is generated, the host key signs a prefix plus that key's SubjectPublicKeyInfo,
 * and the host's public key and signature go into an extension as two DER octet strings in a
 * sequence. verify_certificate takes the same path backwards and returns the host key. Both sides
 * build the signed bytes with signed_message and subject_public_key_info, so a change to either
 * breaks agreement with peers that still use the old form.
 */
#include "p2p/error.hpp"
#include "quic/certificate.hpp"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <sodium.h>

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace p2p::quic {

base::Error gnutls_error(std::string_view what, int rv) {
  return base::Error(fmt::format("{}: {}", what, gnutls_strerror(rv)));
}

namespace {

constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kOctetString = 0x04;

// Appends one element to `out`. `content` must not point into `out`, whose growth could move the
// bytes being copied.
void put_der(base::Bytes& out, uint8_t tag, base::ByteView content) {
  out.push_back(tag);
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    // Lengths from 128 up take the long form: a byte with the high bit set and the count of length
    // bytes, then the length, highest byte first. For 300 (0x012c), len collects 2c, 01 and k is
    // 2, so 82 01 2c is written.
    std::array<uint8_t, sizeof(size_t)> len{};
    size_t k = 0;
    for (size_t v = n; v; v >>= 8) len[k++] = static_cast<uint8_t>(v);
    out.push_back(static_cast<uint8_t>(0x80 | k));
    while (k) out.push_back(len[--k]);
  }
  out.insert(out.end(), content.begin(), content.end());
}

base::Error malformed(std::string what) {
  return base::Error("malformed libp2p key extension: " + std::move(what)).with_kind(Errc::malformed);
}

// One DER element (tag, definite minimal length, content) at the front of `in`.
struct Element {
  // A view into the input, valid no longer than the input is.
  base::ByteView content;
  size_t size;  // header and content
};
// Reads one element and leaves `in` as it is; the caller steps past it by `size`. Lengths that are
// not in their shortest form are refused, as DER allows one encoding for each.
base::Result<Element> read_der(base::ByteView in, uint8_t tag) {
  if (in.size() < 2) return std::unexpected(malformed("truncated element"));
  if (in[0] != tag) return std::unexpected(malformed(fmt::format("tag {:#04x} where {:#04x} belongs", in[0], tag)));
  size_t len = in[1];
  size_t header = 2;
  if (len & 0x80) {
    size_t k = len & 0x7f;
    // Indefinite lengths (k = 0) are not DER; four length bytes already
    // exceed anything we accept.
    if (k == 0 || k > 4) return std::unexpected(malformed("unsupported length form"));
    if (in.size() < 2 + k) return std::unexpected(malformed("truncated length"));
    if (in[2] == 0) return std::unexpected(malformed("length not minimal"));
    len = 0;
    for (size_t i = 0; i < k; ++i) len = (len << 8) | in[2 + i];
    // The long form is for lengths the short form cannot hold: 81 7f is refused, 81 80 accepted.
    if (len < 0x80) return std::unexpected(malformed("length not minimal"));
    header += k;
  }
  // `header` is at most in.size() by now, so the subtraction cannot wrap, whereas adding `header`
  // to `len` could where size_t has 32 bits.
  if (len > in.size() - header) return std::unexpected(malformed("element longer than its input"));
  return Element{in.subspan(header, len), header + len};
}

base::Error certificate_error(std::string what) {
  return base::Error("peer certificate refused: " + std::move(what)).with_kind(Errc::certificate);
}

// Owns a buffer that GnuTLS allocated and frees it on every way out of a scope. It must not be
// copied, since both copies would free the same memory.
struct Datum {
  gnutls_datum_t d{nullptr, 0};
  ~Datum() { gnutls_free(d.data); }
  base::ByteView view() const { return {d.data, d.size}; }
};

// DER SubjectPublicKeyInfo of a certificate's key.
base::Result<base::Bytes> subject_public_key_info(gnutls_x509_crt_t crt) {
  gnutls_pubkey_t pub;
  if (int rv = gnutls_pubkey_init(&pub); rv < 0) return std::unexpected(gnutls_error("public key", rv));
  Datum der;
  int rv = gnutls_pubkey_import_x509(pub, crt, 0);
  if (rv >= 0) rv = gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &der.d);
  // Released before rv is looked at, so the failing path does not leak it.
  gnutls_pubkey_deinit(pub);
  if (rv < 0) return std::unexpected(gnutls_error("certificate public key", rv));
  // Copied out because `der` frees its buffer on return.
  return base::Bytes(der.view().begin(), der.view().end());
}

// The fixed prefix ties the signature to this use, so that a host key's signature over other data
// does not pass for one made here.
base::Bytes signed_message(base::ByteView spki) {
  base::Bytes msg(kSignaturePrefix.begin(), kSignaturePrefix.end());
  msg.insert(msg.end(), spki.begin(), spki.end());
  return msg;
}

// Extensions GnuTLS checks itself when it verifies the self-signature, or
// that carry nothing to check on a self-signed leaf.
bool understood_extension(std::string_view oid) {
  return oid == kExtensionOid || oid == "2.5.29.15" /* key usage */ || oid == "2.5.29.19" /* basic constraints */ ||
         oid == "2.5.29.37" /* extended key usage */ || oid == "2.5.29.14" /* subject key id */ ||
         oid == "2.5.29.35" /* authority key id */;
}

}  // namespace

base::Bytes encode_signed_key(const SignedKey& key) {
  // Built separately because the sequence's length is written ahead of its content.
  base::Bytes inner;
  put_der(inner, kOctetString, key.public_key);
  put_der(inner, kOctetString, key.signature);
  base::Bytes out;
  put_der(out, kSequence, inner);
  return out;
}

base::Result<SignedKey> decode_signed_key(base::ByteView der) {
  if (der.size() > kMaxSignedKeySize) return std::unexpected(malformed("too large"));
  auto seq = read_der(der, kSequence);
  if (!seq) return std::unexpected(seq.error());
  // The sequence has to fill the input exactly, and the key and signature have to fill the
  // sequence, so nothing unread can ride along.
  if (seq->size != der.size()) return std::unexpected(malformed("bytes after the sequence"));
  auto body = seq->content;
  auto pk = read_der(body, kOctetString);
  if (!pk) return std::unexpected(pk.error());
  body = body.subspan(pk->size);
  auto sig = read_der(body, kOctetString);
  if (!sig) return std::unexpected(sig.error());
  if (sig->size != body.size()) return std::unexpected(malformed("fields after the signature"));
  return SignedKey{base::Bytes(pk->content.begin(), pk->content.end()),
                   base::Bytes(sig->content.begin(), sig->content.end())};
}

namespace {

// The certificate with a fresh key; `extension` is called with the
// certificate's SubjectPublicKeyInfo and returns the extension to carry
// (nothing for none).
template <class MakeExtension>
base::Status build(MakeExtension extension, gnutls_x509_crt_t* crt_out, gnutls_x509_privkey_t* key_out) {
  // Each object is handed to the caller as soon as it is initialised. build frees neither, so
  // after a failure the caller still has to release whatever was set.
  gnutls_x509_privkey_t key;
  if (int rv = gnutls_x509_privkey_init(&key); rv < 0) return std::unexpected(gnutls_error("certificate key", rv));
  *key_out = key;
  if (int rv = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      rv < 0)
    return std::unexpected(gnutls_error("certificate key", rv));
  gnutls_x509_crt_t crt;
  if (int rv = gnutls_x509_crt_init(&crt); rv < 0) return std::unexpected(gnutls_error("certificate", rv));
  *crt_out = crt;
  std::array<uint8_t, 16> serial;
  randombytes_buf(serial.data(), serial.size());
  // A first byte of 0xff ends up as 0x7f and 0x00 as 0x01, so it stays within 0x01 to 0x7f.
  serial[0] &= 0x7f;  // a positive INTEGER
  serial[0] |= 0x01;  // and a minimal one
  std::time_t now = std::time(nullptr);
  constexpr std::time_t kHour = 3600;
  // 100 years of 365 days make 3,153,600,000 seconds, more than a signed 32-bit number holds, so
  // time_t has to be wider than that.
  constexpr std::time_t kCentury = std::time_t{100} * 365 * 24 * kHour;
  const char* org = "pellum";
  // Each call runs only if those before it succeeded, so rv keeps the first error.
  int rv = gnutls_x509_crt_set_version(crt, 3);
  if (rv >= 0) rv = gnutls_x509_crt_set_serial(crt, serial.data(), serial.size());
  // Dated an hour back, so that a peer whose clock is up to an hour slow does not find the
  // certificate not valid yet.
  if (rv >= 0) rv = gnutls_x509_crt_set_activation_time(crt, now - kHour);
  if (rv >= 0) rv = gnutls_x509_crt_set_expiration_time(crt, now + kCentury);
  if (rv >= 0) rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_ORGANIZATION_NAME, 0, org, std::strlen(org));
  if (rv >= 0) rv = gnutls_x509_crt_set_issuer_dn_by_oid(crt, GNUTLS_OID_X520_ORGANIZATION_NAME, 0, org, std::strlen(org));
  if (rv >= 0) rv = gnutls_x509_crt_set_key(crt, key);
  if (rv < 0) return std::unexpected(gnutls_error("certificate fields", rv));
  // Works only once the key is set on the certificate, and the extension needs these bytes to
  // sign.
  auto spki = subject_public_key_info(crt);
  if (!spki) return std::unexpected(spki.error());
  base::Bytes ext = extension(*spki);
  if (!ext.empty()) {
    rv = gnutls_x509_crt_set_extension_by_oid(crt, kExtensionOid, ext.data(), ext.size(), 0);
    if (rv < 0) return std::unexpected(gnutls_error("certificate extension", rv));
  }
  // Has to come last: the signature covers all the fields and the extension. The certificate
  // stands as its own issuer.
  rv = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  if (rv < 0) return std::unexpected(gnutls_error("certificate signature", rv));
  return {};
}

}  // namespace

base::Result<Certificate> Certificate::generate(const Keypair& host) {
  // Claims the signer's own key, which is what lets verify_certificate accept the result.
  return generate_forged(host, host.public_key());
}

// Signs with `host` but names `claimed` in the extension. When the two differ, verify_certificate
// refuses the certificate, because the signature does not check out under the claimed key.
base::Result<Certificate> Certificate::generate_forged(const Keypair& host, const PublicKey& claimed) {
  Certificate c;
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_privkey_t key = nullptr;
  auto r = build(
      [&](base::ByteView spki) {
        auto sig = host.sign(signed_message(spki));
        return encode_signed_key({claimed.to_protobuf(), base::Bytes(sig.begin(), sig.end())});
      },
      &crt, &key);
  // Taken over before the result is checked, so that a half-made certificate is released with `c`.
  // Either pointer may still be null here.
  c.crt_.reset(crt);
  c.key_.reset(key);
  if (!r) return std::unexpected(base::Error("cannot make the TLS certificate", std::move(r.error())));
  return c;
}

// The result is properly self-signed but names no host key, so verify_certificate refuses it for
// lack of the extension.
base::Result<Certificate> Certificate::generate_without_extension() {
  Certificate c;
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_privkey_t key = nullptr;
  auto r = build([](base::ByteView) { return base::Bytes{}; }, &crt, &key);
  c.crt_.reset(crt);
  c.key_.reset(key);
  if (!r) return std::unexpected(base::Error("cannot make the TLS certificate", std::move(r.error())));
  return c;
}

base::Result<base::Bytes> Certificate::to_der() const {
  Datum der;
  if (int rv = gnutls_x509_crt_export2(crt_.get(), GNUTLS_X509_FMT_DER, &der.d); rv < 0)
    return std::unexpected(gnutls_error("certificate export", rv));
  return base::Bytes(der.view().begin(), der.view().end());
}

// Returns the host key that vouches for the certificate. That tells who the peer is, not whether
// it is the peer the caller meant to reach; comparing is left to the caller.
base::Result<PublicKey> verify_certificate(base::ByteView der, std::time_t now) {
  gnutls_x509_crt_t raw;
  if (int rv = gnutls_x509_crt_init(&raw); rv < 0) return std::unexpected(gnutls_error("certificate", rv));
  std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, void (*)(gnutls_x509_crt_t)> crt(raw,
                                                                                                gnutls_x509_crt_deinit);
  gnutls_datum_t in{const_cast<uint8_t*>(der.data()), static_cast<unsigned>(der.size())};
  if (int rv = gnutls_x509_crt_import(crt.get(), &in, GNUTLS_X509_FMT_DER); rv < 0)
    return std::unexpected(certificate_error(fmt::format("not an X.509 certificate ({})", gnutls_strerror(rv))));

  std::time_t not_before = gnutls_x509_crt_get_activation_time(crt.get());
  std::time_t not_after = gnutls_x509_crt_get_expiration_time(crt.get());
  // GnuTLS gives -1 when it cannot read a time. Left unchecked, such an end date would be reported
  // as expired.
  if (not_before == static_cast<std::time_t>(-1) || not_after == static_cast<std::time_t>(-1))
    return std::unexpected(certificate_error("unreadable validity period"));
  // Both ends are included: a time equal to not_before or not_after passes.
  if (now < not_before) return std::unexpected(certificate_error("not valid yet"));
  if (now > not_after) return std::unexpected(certificate_error("expired"));

  // The count of extensions is not asked for; the loop ends when GnuTLS has none at index i. An
  // identifier too long for the buffer gives an error and so a refusal.
  for (unsigned i = 0;; ++i) {
    std::array<char, 128> oid{};
    size_t oid_size = oid.size();
    unsigned critical = 0;
    int rv = gnutls_x509_crt_get_extension_info(crt.get(), i, oid.data(), &oid_size, &critical);
    if (rv == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (rv < 0) return std::unexpected(certificate_error(fmt::format("unreadable extension ({})", gnutls_strerror(rv))));
    if (critical && !understood_extension(oid.data()))
      return std::unexpected(certificate_error(fmt::format("unknown critical extension {}", oid.data())));
  }

  // The self-signature; the validity period was checked above, and a
  // self-signed leaf is its own issuer without being a CA.
  unsigned status = 0;
  // The certificate is passed as the only trusted issuer, so the check succeeds only if its own
  // key signed it.
  gnutls_x509_crt_t self = crt.get();
  int rv = gnutls_x509_crt_verify(crt.get(), &self, 1,
                                  GNUTLS_VERIFY_DISABLE_CA_SIGN | GNUTLS_VERIFY_DISABLE_TIME_CHECKS |
                                      GNUTLS_VERIFY_DISABLE_TRUSTED_TIME_CHECKS,
                                  &status);
  // rv tells whether the check could run and `status` what it found, so both have to be good.
  if (rv < 0 || status != 0) return std::unexpected(certificate_error("bad self-signature"));

  Datum ext;
  unsigned critical = 0;
  rv = gnutls_x509_crt_get_extension_by_oid2(crt.get(), kExtensionOid, 0, &ext.d, &critical);
  if (rv == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) return std::unexpected(certificate_error("no libp2p key extension"));
  if (rv < 0) return std::unexpected(certificate_error(fmt::format("unreadable libp2p extension ({})", gnutls_strerror(rv))));
  auto signed_key = decode_signed_key(ext.view());
  if (!signed_key)
    return std::unexpected(
        base::Error("peer certificate refused: bad libp2p key extension", std::move(signed_key.error())).with_kind(Errc::certificate));
  auto host = PublicKey::from_protobuf(signed_key->public_key);
  if (!host) return std::unexpected(base::Error("peer certificate refused: bad host key", std::move(host.error())).with_kind(Errc::certificate));
  // Taken from the certificate itself, so an extension copied from another certificate fails
  // below: its signature covers a different key.
  auto spki = subject_public_key_info(crt.get());
  if (!spki) return std::unexpected(spki.error());
  if (auto ok = host->verify(signed_message(*spki), signed_key->signature); !ok)
    return std::unexpected(
        base::Error("peer certificate refused: the host key did not sign the certificate key", std::move(ok.error()))
            .with_kind(Errc::certificate));
  return std::move(*host);
}

}  // namespace p2p::quic
