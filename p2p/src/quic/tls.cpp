/*
 * Builds the GnuTLS side of a QUIC connection. A context is created once with the certificate, the
 * credentials and the parsed priorities, and every session it makes shares them. During the
 * handshake GnuTLS calls back into verify_peer, which finds the connection's verifier through the
 * session pointer and lets it accept or refuse the peer's certificates. Sessions point at the
 * credentials rather than copying them, so the context must outlive its sessions.
 */
#include "quic/tls.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <fmt/format.h>

#include "quic/certificate.hpp"

namespace p2p::quic {
namespace {

// TLS 1.3 only (QUIC knows no other), without the middlebox compatibility
// mode QUIC forbids.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

int verify_peer(gnutls_session_t session) {
  // The ngtcp2 crypto backend reads this same pointer as an ngtcp2_crypto_conn_ref, which works
  // only while conn_ref is the first member of SessionRef.
  auto* ref = static_cast<SessionRef*>(gnutls_session_get_ptr(session));
  if (!ref || !ref->verifier) return GNUTLS_E_CERTIFICATE_ERROR;
  unsigned n = 0;
  const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &n);
  // A peer that sent no certificate reaches the verifier as an empty chain, so refusing it is the
  // verifier's decision.
  if (!chain) n = 0;
  auto ok = ref->verifier->on_peer_certificates(std::span<const gnutls_datum_t>(chain, n));
  // Only this code goes back to GnuTLS, and any nonzero value ends the handshake; the verifier's
  // own error text is dropped here.
  return ok ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

}  // namespace

base::Result<std::shared_ptr<TlsContext>> TlsContext::create(const Keypair& host) {
  auto cert = Certificate::generate(host);
  if (!cert) return std::unexpected(cert.error());
  return create(std::move(*cert));
}

base::Result<std::shared_ptr<TlsContext>> TlsContext::create(Certificate certificate, std::string alpn) {
  // Owned from the start, so an early return below lets the destructor free whatever was already
  // allocated.
  std::shared_ptr<TlsContext> ctx(new TlsContext(std::move(certificate), std::move(alpn)));
  if (int rv = gnutls_certificate_allocate_credentials(&ctx->credentials_); rv < 0)
    return std::unexpected(gnutls_error("TLS credentials", rv));
  gnutls_x509_crt_t crt = ctx->certificate_.certificate();
  if (int rv = gnutls_certificate_set_x509_key(ctx->credentials_, &crt, 1, ctx->certificate_.private_key()); rv < 0)
    return std::unexpected(gnutls_error("TLS credentials", rv));
  gnutls_certificate_set_verify_function(ctx->credentials_, verify_peer);
  if (int rv = gnutls_priority_init2(&ctx->priority_, kPriority, nullptr, 0); rv < 0)
    return std::unexpected(gnutls_error("TLS priorities", rv));
  return ctx;
}

TlsContext::~TlsContext() {
  // Either handle is still null when create() failed before reaching it.
  if (priority_) gnutls_priority_deinit(priority_);
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

base::Result<gnutls_session_t> TlsContext::new_session(TlsRole role, SessionRef* ref) const {
  gnutls_session_t s;
  unsigned flags = role == TlsRole::server ? GNUTLS_SERVER : GNUTLS_CLIENT;
  // QUIC has no end-of-early-data message and we send no tickets.
  flags |= GNUTLS_NO_END_OF_EARLY_DATA;
  if (role == TlsRole::server) flags |= GNUTLS_NO_AUTO_SEND_TICKET;
  if (int rv = gnutls_init(&s, flags); rv < 0) return std::unexpected(gnutls_error("TLS session", rv));
  // Until the session is returned nobody else owns it, so each failure after gnutls_init must go
  // through here.
  auto fail = [&](std::string_view what, int rv) {
    gnutls_deinit(s);
    return std::unexpected(gnutls_error(what, rv));
  };
  int rv = role == TlsRole::server ? ngtcp2_crypto_gnutls_configure_server_session(s)
                                   : ngtcp2_crypto_gnutls_configure_client_session(s);
  // The ngtcp2 helper returns no GnuTLS code, so a generic one stands in for it.
  if (rv != 0) return fail("QUIC TLS session", GNUTLS_E_INTERNAL_ERROR);
  if (rv = gnutls_priority_set(s, priority_); rv < 0) return fail("TLS priorities", rv);
  if (rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, credentials_); rv < 0) return fail("TLS credentials", rv);
  // Servers must authenticate clients: the peer id is in the certificate.
  if (role == TlsRole::server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn_.data())),
                      static_cast<unsigned>(alpn_.size())};
  // Mandatory makes the handshake fail when the two sides share no protocol, instead of going on
  // without one.
  if (rv = gnutls_alpn_set_protocols(s, &alpn, 1, GNUTLS_ALPN_MANDATORY); rv < 0) return fail("TLS ALPN", rv);
  gnutls_session_set_ptr(s, ref);
  // Ownership passes to the caller, who must call gnutls_deinit.
  return s;
}

}  // namespace p2p::quic
