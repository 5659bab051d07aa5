// TrustStore: the certificate authorities an outbound https request trusts,
// and the TLS client context built from them.
//
// The system store trusts OpenSSL's default verify paths (which follow
// SSL_CERT_FILE and SSL_CERT_DIR when they are set) and, where those
// variables are unset, the bundle and directory found in the usual places
// of the common distributions. It is read on the first https request, not
// before: parsing a CA bundle takes tens of milliseconds that a node with
// only http endpoints never needs. A test passes its own root instead.
//
//   auto trust = http::TrustStore::from_pem(test_ca_pem);
//   http::Client client(ex, {.trust = trust});
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <mutex>
#include <string>

#include "base/error.hpp"

namespace http {

class TrustStore {
 public:
  // The process's one system store.
  static std::shared_ptr<TrustStore> system();
  // A store that trusts exactly the certificates of `pem` (one or more).
  static base::Result<std::shared_ptr<TrustStore>> from_pem(std::string_view pem);

  // The client context: peer verification on, these roots. Built once;
  // calls may come from several threads at once.
  base::Result<boost::asio::ssl::context*> context();

 private:
  TrustStore() = default;
  base::Result<std::unique_ptr<boost::asio::ssl::context>> build() const;

  std::string pem_;  // empty: the system's roots
  std::once_flag once_;
  std::unique_ptr<boost::asio::ssl::context> ctx_;
  base::Error error_;  // why the build failed, when it did
};

}  // namespace http
