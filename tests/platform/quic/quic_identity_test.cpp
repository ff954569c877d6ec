#include "platform/quic/quic_identity.hpp"

#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include "platform/quic/quic_test_support.hpp"

namespace qel::platform::quic {
namespace {

TEST(QuicIdentityTest, SelfSignedIsAnEcdsaP256CertificateForItsNames) {
  QuicSelfSignedOptions options;
  options.commonName = "host";
  options.dnsNames = {"example.test"};
  options.ipAddresses = {"127.0.0.1"};
  const QuicIdentity identity = testing::makeIdentity(options);
  gnutls_x509_crt_t crt = nullptr;
  ASSERT_EQ(gnutls_x509_crt_init(&crt), 0);
  gnutls_datum_t der{const_cast<unsigned char*>(identity.leafDer.data()),
                     static_cast<unsigned>(identity.leafDer.size())};
  ASSERT_EQ(gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER), 0);
  unsigned bits = 0;
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt, &bits), GNUTLS_PK_ECDSA);
  EXPECT_EQ(bits, 256u);
  EXPECT_NE(gnutls_x509_crt_check_hostname(crt, "example.test"), 0u);
  EXPECT_EQ(gnutls_x509_crt_check_hostname(crt, "other.test"), 0u);
  gnutls_x509_crt_deinit(crt);

  EXPECT_NE(identity.certificatePem.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(identity.privateKeyPem.find("PRIVATE KEY"), std::string::npos);
}

TEST(QuicIdentityTest, FingerprintIsSha256OfTheLeafAndDiffersPerIdentity) {
  const QuicIdentity first = testing::makeIdentity();
  const QuicIdentity second = testing::makeIdentity();
  EXPECT_EQ(first.fingerprint(), sha256Fingerprint(first.leafDer));
  EXPECT_NE(first.fingerprint(), second.fingerprint());
  // SHA-256 of the empty input, a known answer.
  const QuicFingerprint empty = sha256Fingerprint({});
  EXPECT_EQ(empty[0], 0xe3);
  EXPECT_EQ(empty[31], 0x55);
}

TEST(QuicIdentityTest, RejectsAnAddressThatIsNoIpLiteral) {
  QuicSelfSignedOptions options;
  options.ipAddresses = {"localhost"};
  auto identity = QuicIdentity::selfSigned(options);
  ASSERT_FALSE(identity.has_value());
  EXPECT_EQ(identity.error().kind, QuicErrorKind::invalidArgument);
}

}  // namespace
}  // namespace qel::platform::quic
