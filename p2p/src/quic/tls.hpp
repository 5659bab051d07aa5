// The TLS 1.3 side of a QUIC connection: GnuTLS sessions that present our
// libp2p certificate, require the peer's, verify it as the libp2p TLS
// handshake says and agree on ALPN "libp2p".
//
//   auto tls = p2p::quic::TlsContext::create(keypair);
//   auto session = tls->new_session(p2p::quic::TlsRole::client, &conn_ref, verifier);
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "p2p/keys.hpp"
#include "quic/certificate.hpp"

namespace p2p::quic {

inline constexpr std::string_view kAlpn = "libp2p";

enum class TlsRole { client, server };

// What a session hands its connection when the peer's certificate arrives:
// the DER certificates it sent. A non-empty error refuses the handshake.
class CertificateVerifier {
 public:
  virtual ~CertificateVerifier() = default;
  virtual base::Status on_peer_certificates(std::span<const gnutls_datum_t> chain) = 0;
};

// The connection behind a session, as the verify callback finds it: the
// ngtcp2 crypto backend keeps the session's pointer for its own `conn_ref`,
// so the verifier rides in the same object.
struct SessionRef {
  ngtcp2_crypto_conn_ref conn_ref;
  CertificateVerifier* verifier;
};

class TlsContext {
 public:
  // Credentials with a fresh certificate for `host`.
  static base::Result<std::shared_ptr<TlsContext>> create(const Keypair& host);
  // Credentials presenting `certificate` (tests present forged ones); `alpn`
  // is the one protocol offered.
  static base::Result<std::shared_ptr<TlsContext>> create(Certificate certificate, std::string alpn = std::string(kAlpn));
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // A session configured for QUIC; `ref` must outlive it.
  base::Result<gnutls_session_t> new_session(TlsRole role, SessionRef* ref) const;
  const std::string& alpn() const { return alpn_; }

 private:
  TlsContext(Certificate certificate, std::string alpn) : certificate_(std::move(certificate)), alpn_(std::move(alpn)) {}
  Certificate certificate_;
  std::string alpn_;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
};

}  // namespace p2p::quic
