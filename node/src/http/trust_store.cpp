#include "http/trust_store.hpp"

#include <boost/asio/buffer.hpp>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>

namespace http {

namespace asio = boost::asio;

namespace {

// Where distributions keep their bundle and hashed directory, for a build of
// OpenSSL whose own default paths point elsewhere.
constexpr const char* kBundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",  // Debian, Ubuntu, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",    // Fedora, RHEL
    "/etc/ssl/ca-bundle.pem",              // openSUSE
    "/etc/ssl/cert.pem",                   // Alpine, macOS
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
};
constexpr const char* kBundleDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

std::shared_ptr<TrustStore> TrustStore::system() {
  static const std::shared_ptr<TrustStore> store(new TrustStore());
  return store;
}

base::Result<std::shared_ptr<TrustStore>> TrustStore::from_pem(std::string_view pem) {
  if (pem.empty()) return base::fail("no trusted certificates given");
  std::shared_ptr<TrustStore> store(new TrustStore());
  store->pem_ = std::string(pem);
  // Read now, so a bad certificate is the caller's error, not a request's.
  if (auto ctx = store->context(); !ctx) return base::fail(std::move(ctx.error()));
  return store;
}

base::Result<std::unique_ptr<asio::ssl::context>> TrustStore::build() const {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_verify_mode(asio::ssl::verify_peer, ec);
  if (!ec) ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                                asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                                asio::ssl::context::no_tlsv1_1,
                            ec);
  if (ec) return base::fail(fmt::format("TLS: cannot set up the client context: {}", ec.message()));
  if (!pem_.empty()) {
    ctx->add_certificate_authority(asio::buffer(pem_), ec);
    if (ec) return base::fail(fmt::format("TLS: cannot read the trusted certificates: {}", ec.message()));
    return ctx;
  }
  ctx->set_default_verify_paths(ec);
  if (ec) return base::fail(fmt::format("TLS: cannot load the system's trusted certificates: {}", ec.message()));
  std::error_code fs;
  if (!env_set("SSL_CERT_FILE")) {
    for (const char* f : kBundleFiles) {
      if (std::filesystem::is_regular_file(f, fs)) {
        ctx->load_verify_file(f, ec);  // a bundle that will not load leaves the default paths
        break;
      }
    }
  }
  if (!env_set("SSL_CERT_DIR")) {
    for (const char* d : kBundleDirs) {
      if (std::filesystem::is_directory(d, fs)) {
        ctx->add_verify_path(d, ec);
        break;
      }
    }
  }
  return ctx;
}

base::Result<asio::ssl::context*> TrustStore::context() {
  std::call_once(once_, [this] {
    auto built = build();
    if (built) {
      ctx_ = std::move(*built);
    } else {
      error_ = std::move(built.error());
    }
  });
  // Every caller gets the one failure of the build, whole.
  if (!ctx_) return base::fail(error_);
  return ctx_.get();
}

}  // namespace http
