/*
 * Covers identities generated as self-signed certificates and identities rebuilt from a DER
 * certificate and key. GnuTLS parses the generated certificate directly, so its key type and names
 * are not judged by the class that made them. The rebuilt ones start from a generated identity
 * whose key is exported again, and one of them has to carry a handshake through to ready.
 */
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
  // gnutls_datum_t holds a non-const pointer even for input, hence the cast; the import only reads
  // the bytes.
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
  // A host name in the address list must fail with invalidArgument, not be looked up or left out
  // of the certificate.
  options.ipAddresses = {"localhost"};
  auto identity = QuicIdentity::selfSigned(options);
  ASSERT_FALSE(identity.has_value());
  EXPECT_EQ(identity.error().kind, QuicErrorKind::invalidArgument);
}

}  // namespace
}  // namespace qel::platform::quic

#include <gnutls/gnutls.h>

#include "platform/quic/quic_connection.hpp"
#include "platform/quic/quic_memory_pair.hpp"
#include "platform/runtime/manual_executor.hpp"

namespace qel::platform::quic {
namespace {

// The key of a GnuTLS-made identity, as the unencrypted PKCS#8 DER that a
// key made elsewhere arrives in.
std::vector<std::uint8_t> pkcs8DerOf(const QuicIdentity& identity) {
  gnutls_x509_privkey_t key = nullptr;
  EXPECT_EQ(gnutls_x509_privkey_init(&key), 0);
  gnutls_datum_t pem{reinterpret_cast<unsigned char*>(const_cast<char*>(identity.privateKeyPem.data())),
                     static_cast<unsigned>(identity.privateKeyPem.size())};
  EXPECT_EQ(gnutls_x509_privkey_import(key, &pem, GNUTLS_X509_FMT_PEM), 0);
  gnutls_datum_t out{};
  EXPECT_EQ(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &out), 0);
  // GnuTLS allocates the exported buffer, so it is copied here before gnutls_free releases it.
  std::vector<std::uint8_t> der(out.data, out.data + out.size);
  gnutls_free(out.data);
  gnutls_x509_privkey_deinit(key);
  return der;
}

TEST(QuicIdentityTest, AnIdentityFromDerServesAHandshakeToAClientPinningIt) {
  const QuicIdentity made = testing::makeIdentity();
  auto identity = QuicIdentity::fromDer(made.leafDer, pkcs8DerOf(made));
  ASSERT_TRUE(identity.has_value()) << identity.error().description();
  EXPECT_EQ(identity->leafDer, made.leafDer);
  // This is the PKCS#8 label; a key written as BEGIN EC PRIVATE KEY would not match.
  EXPECT_NE(identity->privateKeyPem.find("BEGIN PRIVATE KEY"), std::string::npos);

  ManualExecutor loop;
  auto server = testing::serverConfig();
  server.identity = *identity;
  auto client = testing::clientConfig();
  // The client trusts just this fingerprint, so reaching ready shows that the server presented the
  // rebuilt leaf and signed with the key belonging to it.
  client.trust = QuicTrust::pinnedLeaf(identity->fingerprint());
  auto pair = QuicMemoryPair::create(loop, client, server, [](std::shared_ptr<QuicConnection>) {}).value();
  // Waiting for any state other than preparing lets a failed handshake end the loop too; the check
  // below tells the two apart.
  loop.driveUntil([&] { return pair->client()->state() != QuicConnectionState::preparing; });
  EXPECT_EQ(pair->client()->state(), QuicConnectionState::ready);
}

TEST(QuicIdentityTest, AnIdentityFromDerRefusesAKeyThatIsNotTheCertificatesOrNoKey) {
  const QuicIdentity first = testing::makeIdentity();
  const QuicIdentity second = testing::makeIdentity();
  const std::vector<std::uint8_t> garbage{0x30, 0x03, 0x02, 0x01, 0x00};
  // The first key is well formed but belongs to another certificate, the second does not parse as
  // a key. Both must give the same error kind.
  for (const auto& key : {pkcs8DerOf(second), garbage}) {
    auto identity = QuicIdentity::fromDer(first.leafDer, key);
    ASSERT_FALSE(identity.has_value());
    EXPECT_EQ(identity.error().kind, QuicErrorKind::tlsSetupFailed);
  }
  // The reverse case: a good key with bytes that are no certificate.
  EXPECT_FALSE(QuicIdentity::fromDer(garbage, pkcs8DerOf(first)).has_value());
}

}  // namespace
}  // namespace qel::platform::quic
