/*
 * Exercises the checks that tie a TLS certificate to a libp2p host key, and the DER encoding of a
 * signed key. Certificates come either from fixed hex vectors or from the Certificate generators.
 * They go as DER into verify_certificate together with a time, which yields the proven public key
 * or an error. Tests on a refusal look at the error's root kind, so the reason for failing matters
 * as well as the failure. The signed-key tests use the encoder and decoder directly, without a
 * certificate around them. The cases share only constant data and can run in any order.
 */
#include "quic/certificate.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "base/hex.hpp"
#include "p2p/error.hpp"
#include "p2p/peer_id.hpp"

namespace p2p::quic {
namespace {

// Dereferences the decoding result unchecked, so s must be valid hex: an even number of digits and
// no separators. That suits literals written here, not input that may fail to decode.
base::Bytes hex(std::string_view s) { return *base::from_hex(s); }

// Certificates made by other libp2p implementations, with the peer each
// authenticates (the published libp2p TLS test vectors).
struct Vector {
  const char* name;
  // Hex of the whole DER certificate. The adjacent literals in the table join into one string, so
  // a line can be split anywhere, but a comma between two pieces would shift the fields after it.
  const char* der;
  const char* peer;  // nullptr: must be refused
};
const Vector kVectors[] = {
    {"ed25519",
     "308201ae30820156a0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a30"
     "0806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a1309"
     "6c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca8"
     "5e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569e"
     "a37c307a3078060a2b0601040183a25a0101046a3068042408011220a77f1d92fedb59dddaea5a1c4abd1ac2fbde7d7b879ed36450180992"
     "3d7c11b90440d90d2769db992d5e6195dbb08e706b6651e024fda6cfb8846694a435519941cac215a8207792e42849cccc6cd8136c6e4bde"
     "92a58c5e08cfd4206eb5fe0bf909300a06082a8648ce3d0403020346003043021f50f6b6c52711a881778718238f650c9fb48943ae6ee6d2"
     "8427dc6071ae55e702203625f116a7a454db9c56986c82a25682f7248ea1cb764d322ea983ed36a31b77",
     "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv"},
    {"ecdsa",
     "308201f63082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a30"
     "0806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a1309"
     "6c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca8"
     "5e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569e"
     "a381c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b3059301306072a8648ce3d020106082a8648ce3d030107"
     "03420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a96fedf6cb5d52da7563e794b512f66e60c7f55ba8a3acf3d"
     "d72a801980d205e8a1ad29f2044730450220064ea8124774caf8f50e57f436aa62350ce652418c019df5d98a3ac666c9386a022100aa59d7"
     "04a931b5f72fb9222cb6cc51f954d04a4e2e5450f8805fe8918f71eaae300a06082a8648ce3d04030203470030440220799395b0b6c1e940"
     "a7e4484705f610ab51ed376f19ff9d7c16757cfbf61b8d4302206205c03fbb0f95205c779be86581d3e31c01871ad5d1f3435bcf375cb0e5"
     "088a",
     "QmfXbAwNjJLXfesgztEHe8HwgVDCMMpZ9Eax1HYq6hn9uE"},
    {"secp256k1",
     "308201ba3082015fa0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a30"
     "0806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a1309"
     "6c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca8"
     "5e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569e"
     "a38184308181307f060a2b0601040183a25a01010471306f0425080212210206dc6968726765b820f050263ececf7f71e4955892776c0970"
     "542efd689d2382044630440220145e15a991961f0d08cd15425bb95ec93f6ffa03c5a385eedc34ecf464c7a8ab022026b3109b8a3f40ef83"
     "3169777eb2aa337cfb6282f188de0666d1bcec2a4690dd300a06082a8648ce3d0403020349003046022100e1a217eeef9ec9204b3f774a08"
     "b70849646b6a1e6b8b27f93dc00ed58545d9fe022100b00dafa549d0f03547878338c7b15e7502888f6d45db387e5ae6b5d46899cef0",
     "16Uiu2HAkutTMoTzDw1tCvSRtu6YoixJwS46S1ZFxW8hSx9fWHiPs"},
    {"host key did not sign",
     "308201f73082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a30"
     "0806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a1309"
     "6c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca8"
     "5e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569e"
     "a381c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b3059301306072a8648ce3d020106082a8648ce3d030107"
     "03420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a96fedf6cb5d52da7563e794b512f66e60c7f55ba8a3acf3d"
     "d72a801980d205e8a1ad29f204473045022100bb6e03577b7cc7a3cd1558df0da2b117dfdcc0399bc2504ebe7de6f65cade72802206de96e"
     "2a5be9b6202adba24ee0362e490641ac45c240db71fe955f2c5cf8df6e300a06082a8648ce3d0403020348003045022100e847f267f43717"
     "358f850355bdcabbefb2cfbf8a3c043b203a14788a092fe8db022027c1d04a2d41fd6b57a7e8b3989e470325de4406e52e084e34a3fd56ee"
     "f0d0df",
     nullptr},
};

// Refusals and acceptances share one loop, and the trace names the vector in any failure. An
// ASSERT returns from the whole test, so the vectors after a failing one are not tried.
TEST(TlsCertificate, VerifiesCertificatesOfOtherImplementations) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    // Verified against the real clock, so the accepted vectors must be within their validity
    // period whenever the test runs.
    auto key = verify_certificate(hex(v.der), std::time(nullptr));
    if (!v.peer) {
      // Must come before error() is read, which is valid only when the result holds no key.
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().root_kind(), p2p::Errc::certificate);
      continue;
    }
    ASSERT_TRUE(key) << key.error().to_string();
    // The vectors give a peer id and not a key, so the proven key is turned into its peer id and
    // compared as text.
    EXPECT_EQ(PeerId::from_public_key(*key).to_string(), v.peer);
  }
}

// Round trip through our own generator: the key read back from the DER must be the host's, not
// merely some key that verifies.
TEST(TlsCertificate, OurCertificateNamesOurKey) {
  auto host = Keypair::generate();
  auto cert = Certificate::generate(host);
  ASSERT_TRUE(cert) << cert.error().to_string();
  auto der = cert->to_der();
  ASSERT_TRUE(der);
  auto key = verify_certificate(*der, std::time(nullptr));
  ASSERT_TRUE(key) << key.error().to_string();
  EXPECT_EQ(*key, host.public_key());
}

TEST(TlsCertificate, RefusesWhatDoesNotProveTheHostKey) {
  auto host = Keypair::generate();
  auto other = Keypair::generate();
  std::time_t now = std::time(nullptr);
  struct Case {
    const char* name;
    // Kept as a Result so that a generator's failure is reported in the loop, under the name of
    // its case.
    base::Result<Certificate> cert;
    // The time handed to verify_certificate as the present, which lets a freshly made certificate
    // look early or expired without waiting.
    std::time_t at;
    std::string says;
  };
  // The first two cases use the current time, so that only the certificate's content can be at
  // fault. The other two use a sound certificate at a shifted time: 7200 seconds back, and 200
  // years of 365 days ahead. The latter is 6,307,200,000 seconds, too many for a 32-bit int, hence
  // the multiplication starts from a std::time_t.
  Case cases[] = {
      {"claims another key", Certificate::generate_forged(host, other.public_key()), now, "did not sign"},
      {"no extension", Certificate::generate_without_extension(), now, "no libp2p key extension"},
      {"not valid yet", Certificate::generate(host), now - 2 * 3600, "not valid yet"},
      {"expired", Certificate::generate(host), now + std::time_t{200} * 365 * 24 * 3600, "expired"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.cert) << c.cert.error().to_string();
    auto der = c.cert->to_der();
    ASSERT_TRUE(der);
    auto key = verify_certificate(*der, c.at);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().root_kind(), p2p::Errc::certificate);
    // All four cases share one error kind, so the message is what shows that the intended check
    // refused the certificate and not an earlier one.
    EXPECT_NE(key.error().to_string().find(c.says), std::string::npos) << key.error().to_string();
  }
  // Valid DER, a sequence holding one integer, but not a certificate; the line after it tries no
  // bytes at all.
  EXPECT_FALSE(verify_certificate(hex("3003020101"), now));
  EXPECT_FALSE(verify_certificate({}, now));
}

TEST(SignedKey, RoundTrips) {
  // The sizes sit on both sides of the changes in DER length encoding. Up to 127 the length takes
  // one byte; 128 becomes 81 80, 255 is 81 ff, and 256 needs 82 01 00. Zero covers an empty field.
  for (size_t size : {0, 5, 127, 128, 255, 256, 4000}) {
    SCOPED_TRACE(size);
    // Only the first field varies in size. The two fill bytes differ, so a boundary placed wrongly
    // between the fields shows up in the comparison.
    SignedKey k{base::Bytes(size, 0xab), base::Bytes(64, 0xcd)};
    auto back = decode_signed_key(encode_signed_key(k));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, k);
  }
}

TEST(SignedKey, RefusesMalformedDer) {
  struct Case {
    const char* name;
    const char* hex;
  };
  // The well-formed shape to compare with is 3006 040100 040100: a sequence of six bytes holding
  // two octet strings of one byte each. In the truncated case the header announces five bytes and
  // three follow. In the case of the overlong field, the field announces five bytes where four
  // remain in the sequence.
  const Case cases[] = {
      {"empty", ""},
      {"not a sequence", "3100"},
      {"truncated sequence", "3005040100"},
      {"one field", "3003040100"},
      {"three fields", "3009040100040100040100"},
      {"field not an octet string", "3006020100040100"},
      {"bytes after the sequence", "300604010004010000"},
      {"indefinite length", "30800401000401000000"},
      {"long form for a short length", "30810604010004010000"},
      {"length with a leading zero", "3082000604010004010000"},
      {"field longer than the sequence", "3006040500040100"},
      {"five length bytes", "308500000000060401000401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_signed_key(hex(c.hex));
    ASSERT_FALSE(r);
    // The decoder called directly reports malformed, whereas the refusals of verify_certificate
    // checked above have certificate as their root kind.
    EXPECT_EQ(r.error().root_kind(), p2p::Errc::malformed);
  }
}

}  // namespace
}  // namespace p2p::quic
