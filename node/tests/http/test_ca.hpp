// A certificate authority made in the test: a root, and server certificates
// it signs for the names and addresses a case needs.
//
//   TestCa ca;
//   auto leaf = ca.issue({"IP:127.0.0.1", "DNS:agg.test"});
//   server.use(leaf);  client trusts ca.cert_pem
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace http_test {

// A certificate and the private key belonging to it, both as PEM text.
struct KeyedCert {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  // The root signs itself: fill sets the subject, which is then copied as the issuer, and the
  // signature comes last because it covers the extensions too.
  explicit TestCa(const char* name = "pellum test root") : key_(EVP_EC_gen("P-256")), cert_(X509_new()) {
    fill(cert_.get(), name, 1);
    X509_set_issuer_name(cert_.get(), X509_get_subject_name(cert_.get()));
    X509_set_pubkey(cert_.get(), key_.get());
    // Verifiers accept a certificate as an issuer when it is marked as a CA and its key usage
    // allows signing certificates.
    add_ext(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    X509_sign(cert_.get(), key_.get(), EVP_sha256());
    cert_pem = pem_of(cert_.get());
  }

  // A server certificate for `names` ("IP:127.0.0.1", "DNS:agg.test").
  KeyedCert issue(const std::vector<std::string>& names, long valid_from = -3600, long valid_to = 3600) {
    EvpKey key(EVP_EC_gen("P-256"));
    Cert leaf(X509_new());
    // The root has serial 1, so the first leaf gets 2. The validity bounds are seconds from now:
    // -7200 and -3600 make a certificate that expired an hour ago.
    fill(leaf.get(), "pellum test server", ++serial_, valid_from, valid_to);
    X509_set_issuer_name(leaf.get(), X509_get_subject_name(cert_.get()));
    X509_set_pubkey(leaf.get(), key.get());
    std::string san;
    for (const auto& n : names) san += (san.empty() ? "" : ",") + n;
    if (!san.empty()) add_ext(cert_.get(), leaf.get(), NID_subject_alt_name, san.c_str());
    add_ext(cert_.get(), leaf.get(), NID_ext_key_usage, "serverAuth");
    // Signed with the root's key, while the leaf carries its own public key.
    X509_sign(leaf.get(), key_.get(), EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return {pem_of(leaf.get()), drain(bio)};
  }

  std::string cert_pem;

 private:
  struct FreeKey {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  struct FreeCert {
    void operator()(X509* x) const { X509_free(x); }
  };
  using EvpKey = std::unique_ptr<EVP_PKEY, FreeKey>;
  using Cert = std::unique_ptr<X509, FreeCert>;

  static void fill(X509* x, const char* cn, long serial, long from = -3600, long to = 3600) {
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), from);
    X509_gmtime_adj(X509_getm_notAfter(x), to);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  }
  static void add_ext(X509* issuer, X509* x, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // A value OpenSSL cannot read, such as a name without its "IP:" or "DNS:" prefix, ends here.
    if (ext == nullptr) throw std::runtime_error("bad certificate extension");
    // The certificate takes a copy, so the extension is freed afterwards.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Takes over the BIO and frees it. The text is copied first, because data points into the BIO's
  // own memory.
  static std::string drain(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  }
  static std::string pem_of(X509* x) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    return drain(bio);
  }

  EvpKey key_;
  Cert cert_;
  long serial_ = 1;
};

}  // namespace http_test
