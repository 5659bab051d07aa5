// The libp2p TLS certificate: a self-signed X.509 certificate whose key is
// throwaway, carrying the peer's host key and the host key's signature over
// the certificate key in the libp2p public key extension (OID
// 1.3.6.1.4.1.53594.1.1):
//
//   SignedKey ::= SEQUENCE { publicKey OCTET STRING, signature OCTET STRING }
//
// publicKey is the libp2p `PublicKey` protobuf; signature signs
// "libp2p-tls-handshake:" followed by the DER SubjectPublicKeyInfo of the
// certificate's key.
//
//   auto cert = p2p::quic::Certificate::generate(keypair);
//   auto key = p2p::quic::verify_certificate(peer_der);   // the peer's host key
#pragma once

#include <gnutls/x509.h>

#include <ctime>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "p2p/keys.hpp"

namespace p2p::quic {

// A GnuTLS failure as our error: what failed, and GnuTLS's own text for `rv`.
base::Error gnutls_error(std::string_view what, int rv);

inline constexpr const char* kExtensionOid = "1.3.6.1.4.1.53594.1.1";
inline constexpr std::string_view kSignaturePrefix = "libp2p-tls-handshake:";
// A SignedKey larger than this is not a key and a signature (RSA-4096 with
// its signature fits several times over).
inline constexpr size_t kMaxSignedKeySize = 16 * 1024;

struct SignedKey {
  base::Bytes public_key;  // `PublicKey` protobuf
  base::Bytes signature;
  bool operator==(const SignedKey&) const = default;
};

// DER of the SignedKey sequence.
base::Bytes encode_signed_key(const SignedKey& key);
// Strict DER: definite minimal lengths, nothing after the sequence. Errors
// have kind "malformed".
base::Result<SignedKey> decode_signed_key(base::ByteView der);

// Our certificate and its private key, for the TLS credentials.
class Certificate {
 public:
  // A fresh P-256 key, valid from an hour ago for a hundred years, carrying
  // `host`'s public key signed by `host`.
  static base::Result<Certificate> generate(const Keypair& host);
  // The same, but the extension holds `claimed` while the signature is
  // `host`'s: a certificate no verifier may accept (for tests of refusals).
  static base::Result<Certificate> generate_forged(const Keypair& host, const PublicKey& claimed);
  // A self-signed certificate without the libp2p extension (for tests of refusals).
  static base::Result<Certificate> generate_without_extension();

  gnutls_x509_crt_t certificate() const { return crt_.get(); }
  gnutls_x509_privkey_t private_key() const { return key_.get(); }
  base::Result<base::Bytes> to_der() const;

 private:
  Certificate() = default;
  struct CrtDeleter {
    void operator()(gnutls_x509_crt_t c) const { gnutls_x509_crt_deinit(c); }
  };
  struct KeyDeleter {
    void operator()(gnutls_x509_privkey_t k) const { gnutls_x509_privkey_deinit(k); }
  };
  std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtDeleter> crt_;
  std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, KeyDeleter> key_;
};

// Checks a peer's certificate as the libp2p TLS handshake requires (valid at
// `now`, a good self-signature, no critical extension we do not understand,
// the libp2p extension present with a valid signature by the key it names)
// and returns that host key. Errors have kind "certificate".
base::Result<PublicKey> verify_certificate(base::ByteView der, std::time_t now);

}  // namespace p2p::quic
