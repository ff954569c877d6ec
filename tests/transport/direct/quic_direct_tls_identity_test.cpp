// The direct host's self-made certificate, byte by byte and as GnuTLS reads
// it; the fingerprint and the pin; the advertised address.
#include "transport/direct/quic_direct_tls_identity.hpp"

#include <arpa/inet.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "platform/runtime/manual_clocks.hpp"
#include "transport/direct/quic_direct_der.hpp"
#include "transport/direct/quic_direct_test_support.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono;
using Bytes = std::vector<std::uint8_t>;

// Checks the direct host's certificate at fixed byte offsets and through GnuTLS, then the DER
// encoder, the fingerprint text, pin matching and the choice of the advertised address. The
// offsets work because the parts before the signature have a constant length; the signature comes
// last and is the part whose size varies. A change to the length of the name or to the order of
// the fields moves the offsets used throughout these tests. The later tests are mostly tables of
// inputs and expected results, including the inputs that must be refused.
std::string textAt(const Bytes& der, std::size_t offset, std::size_t length) {
  return std::string(der.begin() + static_cast<std::ptrdiff_t>(offset),
                     der.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

// The range must lie inside the vector, since nothing is checked here. The layout test therefore
// asserts a minimum size before it takes slices.
Bytes slice(const Bytes& der, std::size_t offset, std::size_t length) {
  return Bytes(der.begin() + static_cast<std::ptrdiff_t>(offset),
               der.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

// GnuTLS imports the certificate, and its own public key verifies the
// signature over the to-be-signed bytes.
void expectGnutlsAcceptsSelfSignature(const Bytes& der) {
  gnutls_x509_crt_t crt = nullptr;
  ASSERT_EQ(gnutls_x509_crt_init(&crt), 0);
  // GnuTLS declares the datum's pointer as non-const, hence the cast. The datum does not copy the
  // bytes, so the vector must outlive the import.
  const gnutls_datum_t datum{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  ASSERT_EQ(gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_DER), 0);
  EXPECT_EQ(gnutls_x509_crt_get_version(crt), 3);
  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(crt), GNUTLS_SIGN_ECDSA_SHA256);
  gnutls_pubkey_t key = nullptr;
  ASSERT_EQ(gnutls_pubkey_init(&key), 0);
  // The key is taken from the certificate itself, which makes the verification below a check of
  // the self-signature.
  ASSERT_EQ(gnutls_pubkey_import_x509(key, crt, 0), 0);
  unsigned bits = 0;
  EXPECT_EQ(gnutls_pubkey_get_pk_algorithm(key, &bits), GNUTLS_PK_ECDSA);
  EXPECT_EQ(bits, 256u);
  // The outer header takes 4 bytes, so the signed part covers bytes 4 to 207, its own header
  // included. After it come 12 bytes of algorithm, then tag, length and unused-bits byte at 220 to
  // 222, and the signature from 223. Both slices are named variables because the datums point into
  // them.
  const Bytes tbs = slice(der, 4, 204);
  const Bytes signature = slice(der, 223, der.size() - 223);
  const gnutls_datum_t tbsDatum{const_cast<unsigned char*>(tbs.data()), static_cast<unsigned>(tbs.size())};
  const gnutls_datum_t signatureDatum{const_cast<unsigned char*>(signature.data()),
                                      static_cast<unsigned>(signature.size())};
  // Zero or a positive value means the signature verified; errors are negative.
  EXPECT_GE(gnutls_pubkey_verify_data2(key, GNUTLS_SIGN_ECDSA_SHA256, 0, &tbsDatum, &signatureDatum), 0);
  gnutls_pubkey_deinit(key);
  gnutls_x509_crt_deinit(crt);
}

TEST(QuicDirectTlsIdentityTest, CertificatesFollowTheLayoutAndGnutlsVerifiesThem) {
  // Enough identities for the signature's length to vary (70 to 72 bytes,
  // or shorter, about once in 256 signatures, when r or s begins with a zero
  // byte; the shortest DER signature is 8 bytes).
  std::set<std::size_t> sizes;
  for (int i = 0; i < 24; ++i) {
    auto made = makeDirectTLSIdentity(platform::SystemClocks::instance());
    ASSERT_TRUE(made.has_value()) << made.error().description();
    const Bytes& der = made->identity.leafDer;
    sizes.insert(der.size());
    // The smallest size that makes the fixed offsets below readable: 222 bytes through the bit
    // string's length, one byte for the unused bits and 8 for the shortest signature.
    ASSERT_GE(der.size(), 222u + 1 + 8);
    // The largest size is 223 bytes before the signature plus a signature of 72.
    ASSERT_LE(der.size(), 295u);
    EXPECT_EQ(der[0], 0x30);
    EXPECT_EQ(der[1], 0x82);
    // The outer length is big-endian and leaves out its own 4-byte header. With a 70-byte
    // signature the file is 293 bytes, and the two bytes are 0x01 and 0x21: 256 + 33 = 289, plus
    // 4.
    EXPECT_EQ((std::size_t{der[2]} << 8 | der[3]) + 4, der.size());
    EXPECT_EQ(slice(der, 4, 3), (Bytes{0x30, 0x81, 0xC9}));  // TBS: 204 bytes
    // The version is wrapped in a context tag and written as 2, which means version 3; the serial
    // number 1 follows.
    EXPECT_EQ(slice(der, 7, 8), (Bytes{0xA0, 0x03, 0x02, 0x01, 0x02, 0x02, 0x01, 0x01}));
    // The issuer fills bytes 27 to 55 and the validity the next 32, so the subject starts at 88.
    EXPECT_EQ(slice(der, 27, 29), slice(der, 88, 29));  // issuer = subject
    EXPECT_TRUE(std::regex_match(textAt(der, 40, 16), std::regex("qel-p2p-[0-9A-F]{8}"))) << textAt(der, 40, 16);
    EXPECT_EQ(der[143], 0x04);  // the uncompressed point
    EXPECT_EQ(slice(der, 208, 12), slice(der, 15, 12));  // the algorithm, twice
    EXPECT_EQ(der[220], 0x03);
    // The bit string's length counts the unused-bits byte and the signature. For 70 signature
    // bytes it is 71, and 71 + 222 = 293, the full size.
    EXPECT_EQ(der[221] + 222u, der.size());
    EXPECT_EQ(der[222], 0x00);
    expectGnutlsAcceptsSelfSignature(der);
    EXPECT_EQ(made->fingerprint, certificateFingerprint(der));
  }
  // At least two different sizes must have occurred; otherwise the length checks above would have
  // been exercised for one signature length only.
  EXPECT_GE(sizes.size(), 2u);
}

TEST(QuicDirectTlsIdentityTest, TwoIdentitiesDifferEverywhere) {
  auto first = makeDirectTLSIdentity(platform::SystemClocks::instance());
  auto second = makeDirectTLSIdentity(platform::SystemClocks::instance());
  ASSERT_TRUE(first && second);
  const Bytes& a = first->identity.leafDer;
  const Bytes& b = second->identity.leafDer;
  // Even with a common layout, nothing that identifies a host may repeat: neither name, key,
  // signature nor the PEM text of the private key.
  EXPECT_NE(first->fingerprint, second->fingerprint);
  EXPECT_NE(textAt(a, 40, 16), textAt(b, 40, 16));      // common name
  EXPECT_NE(slice(a, 143, 65), slice(b, 143, 65));      // public key
  EXPECT_NE(slice(a, 223, 64), slice(b, 223, 64));      // signature
  EXPECT_NE(first->identity.privateKeyPem, second->identity.privateKeyPem);
}

TEST(QuicDirectTlsIdentityTest, LabelsAndCommonNamesComeFromTheUuid) {
  const auto uuid = *platform::Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  const std::string label = directIdentityLabel(uuid);
  EXPECT_EQ(label, "com.qel.quic-p2p-E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  // The prefix has 17 characters and the UUID 36.
  EXPECT_EQ(label.size(), 53u);
  // The common name takes the last eight characters of the label; a shorter label, as on the next
  // line, is used whole.
  EXPECT_EQ(directCommonName(label), "qel-p2p-7A3E6E5F");
  EXPECT_EQ(directCommonName("short"), "qel-p2p-short");
}

TEST(QuicDirectTlsIdentityTest, ValidityRunsOneCalendarDayAcrossMonthAndYearEnds) {
  auto key = platform::P256SigningKey::generate();
  ASSERT_TRUE(key.has_value());
  // The rows cross a month end, a year end and the end of February. 2028 is a leap year, so 28
  // February is followed by the 29th; in 2027 it is followed by 1 March.
  const struct {
    sys_days day;
    seconds time;
    const char* notBefore;
    const char* notAfter;
  } table[] = {
      {sys_days(2026y / 1 / 31), 23h + 59min + 59s, "260131235959Z", "260201235959Z"},
      {sys_days(2026y / 12 / 31), 12h, "261231120000Z", "270101120000Z"},
      {sys_days(2028y / 2 / 28), 0s, "280228000000Z", "280229000000Z"},
      {sys_days(2027y / 2 / 28), 1s, "270228000001Z", "270301000001Z"},
  };
  for (const auto& c : table) {
    // The extra half second must be dropped, not rounded: 23:59:59.5 still reads 235959. The label
    // is longer than eight characters, so the common name keeps its 16 and the offsets below hold.
    const auto der = makeSelfSignedCertificateDER(*key, "com.qel.quic-p2p-X", c.day + c.time + 500ms);
    ASSERT_TRUE(der.has_value());
    // The validity sequence holds 30 bytes: two times, each with a tag, a length and 13
    // characters. The texts therefore start at 60 and, 15 bytes later, at 75.
    EXPECT_EQ(slice(*der, 56, 4), (Bytes{0x30, 0x1E, 0x17, 0x0D}));
    EXPECT_EQ(textAt(*der, 60, 13), c.notBefore);
    EXPECT_EQ(textAt(*der, 75, 13), c.notAfter);
  }
}

TEST(QuicDirectTlsIdentityTest, DerElementsTakeTheShortestLengthAndRefuseTheLongest) {
  // The rows sit on both sides of each step: up to 127 the length is a single byte, up to 255 it
  // needs the prefix 0x81, and up to 65,535 the prefix 0x82 with two bytes.
  const struct {
    std::size_t length;
    Bytes header;
  } lengths[] = {{0, {0x04, 0x00}},          {127, {0x04, 0x7F}},       {128, {0x04, 0x81, 0x80}},
                 {255, {0x04, 0x81, 0xFF}},  {256, {0x04, 0x82, 0x01, 0x00}}, {65'535, {0x04, 0x82, 0xFF, 0xFF}}};
  for (const auto& c : lengths) {
    const auto element = derEncode(0x04, Bytes(c.length, 0xAB));
    ASSERT_TRUE(element.has_value()) << c.length;
    EXPECT_EQ(slice(*element, 0, c.header.size()), c.header) << c.length;
    EXPECT_EQ(element->size(), c.header.size() + c.length);
  }
  EXPECT_FALSE(derEncode(0x04, Bytes(65'536, 0)));
  // Each half would fit by itself, but together they make 80,000 bytes, so the limit has to be
  // applied to the combined content.
  const Bytes half(40'000, 1);
  EXPECT_FALSE(derConstructed(0x30, {half, half}));

  // The first two numbers share a byte: 1 * 40 + 2 = 42, or 0x2A. Larger ones are split into
  // groups of seven bits, with the top bit set on all but the last: 840 = 6 * 128 + 72 gives 0x86
  // 0x48.
  EXPECT_EQ(*derObjectIdentifier({1, 2, 840, 10045, 4, 3, 2}),
            (Bytes{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02}));
  EXPECT_EQ(*derObjectIdentifier({2, 5, 4, 3}), (Bytes{0x06, 0x03, 0x55, 0x04, 0x03}));
  // With fewer than two numbers there is no first byte to form, and the result is an element with
  // no content.
  EXPECT_EQ(*derObjectIdentifier({1}), (Bytes{0x06, 0x00}));
  EXPECT_EQ(*derObjectIdentifier({}), (Bytes{0x06, 0x00}));
  // Combining these would give 6 * 40 + 300 = 540, more than one byte can hold, so nothing is
  // returned.
  EXPECT_FALSE(derObjectIdentifier({6, 300}));
  // The largest 64-bit number must be split without overflow; its last group has seven set bits
  // and a clear top bit.
  EXPECT_EQ(derObjectIdentifier({1, 2, 0xFFFFFFFFFFFFFFFF})->back(), 0x7F);
}

TEST(QuicDirectTlsIdentityTest, FingerprintsAreNinetyFiveCharactersOfLowerCaseHexPairs) {
  const std::string text = certificateFingerprint(test::directIdentity().identity.leafDer);
  EXPECT_TRUE(std::regex_match(text, std::regex("([0-9a-f]{2}:){31}[0-9a-f]{2}"))) << text;
  // Empty input is hashed and formatted like other input, not refused.
  EXPECT_EQ(certificateFingerprint({}), "e3:b0:c4:42:98:fc:1c:14:9a:fb:f4:c8:99:6f:b9:24:"
                                        "27:ae:41:e4:64:9b:93:4c:a4:95:99:1b:78:52:b8:55");
}

std::string upper(std::string text) {
  // The cast to unsigned char comes first because toupper is undefined for negative values other
  // than EOF.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(QuicDirectTlsIdentityTest, APinMatchesWhateverItsCaseAndSeparatorsButNoOtherDigits) {
  const Bytes& der = test::directIdentity().identity.leafDer;
  const std::string colons = certificateFingerprint(der);
  std::string digits = colons;
  std::erase(digits, ':');
  std::string spaced = colons;
  std::replace(spaced.begin(), spaced.end(), ':', ' ');
  auto other = makeDirectTLSIdentity(platform::SystemClocks::instance());
  ASSERT_TRUE(other.has_value());
  // The two flags differ in the last row: another certificate's fingerprint is a proper pin that
  // simply does not match. The rows before it do not name 32 bytes: 63 digits, 65 digits, 64
  // characters of which one is not a hex digit, and an empty text.
  const struct {
    std::string expected;
    bool matches;
    bool pins;  // names 32 bytes at all
  } table[] = {
      {colons, true, true},
      {upper(colons), true, true},
      {digits, true, true},
      {spaced, true, true},
      {"  " + upper(digits) + "\n", true, true},
      {digits.substr(0, 63), false, false},
      {digits + "0", false, false},
      {digits.substr(1) + "g", false, false},
      {"", false, false},
      {other->fingerprint, false, true},
  };
  for (const auto& c : table) {
    EXPECT_EQ(certificateFingerprintMatches(der, c.expected), c.matches) << c.expected;
    EXPECT_EQ(pinnedFingerprint(c.expected).has_value(), c.pins) << c.expected;
  }
  // Compares the parsed bytes with the digest itself, so the pin is right in content and not
  // merely accepted.
  EXPECT_EQ(*pinnedFingerprint(upper(colons)), platform::quic::sha256Fingerprint(der));
}

TEST(QuicDirectTlsIdentityTest, OnlyTheLeafOfThePeerChainDecides) {
  const std::string pin = test::directIdentity().fingerprint;
  const Bytes leaf = test::directIdentity().identity.leafDer;
  const Bytes other = makeDirectTLSIdentity(platform::SystemClocks::instance())->identity.leafDer;
  // The two lists hold the same certificates in opposite order, so a different result can come
  // only from which one stands first.
  const std::vector<Bytes> matchingFirst{leaf, other};
  const std::vector<Bytes> matchingSecond{other, leaf};
  const std::vector<Bytes> empty;
  EXPECT_TRUE(verifyPinnedPeerCertificate(&matchingFirst, nullptr, pin));
  EXPECT_FALSE(verifyPinnedPeerCertificate(&matchingSecond, nullptr, pin));
  // The trust object decides only when the session offers no certificate.
  EXPECT_FALSE(verifyPinnedPeerCertificate(&matchingSecond, &matchingFirst, pin));
  EXPECT_TRUE(verifyPinnedPeerCertificate(nullptr, &matchingFirst, pin));
  // An empty list counts as offering nothing, just like a null pointer, and the second source is
  // consulted.
  EXPECT_TRUE(verifyPinnedPeerCertificate(&empty, &matchingFirst, pin));
  EXPECT_FALSE(verifyPinnedPeerCertificate(&empty, &matchingSecond, pin));
  // With no certificate from either source the peer is refused.
  EXPECT_FALSE(verifyPinnedPeerCertificate(nullptr, &empty, pin));
  EXPECT_FALSE(verifyPinnedPeerCertificate(nullptr, nullptr, pin));
}

// Derives family and loopback flag from the text, so a table row needs little more than a name and
// an address. The address is moved into its field after the loopback test has read it; the braces
// evaluate in written order, and that order must be kept. The up flag sets running as well.
platform::InterfaceAddress entry(std::string name, std::string address, bool up = true, std::string zone = {}) {
  const bool v6 = address.find(':') != std::string::npos;
  return {.name = std::move(name),
          .up = up,
          .running = up,
          .loopback = address.starts_with("127.") || address == "::1",
          .family = v6 ? AF_INET6 : AF_INET,
          .address = std::move(address),
          .zone = std::move(zone)};
}

TEST(QuicDirectTlsIdentityTest, TheAdvertisedAddressIsTheFirstUsableIpv4ThenIpv6) {
  const struct {
    const char* name;
    std::vector<platform::InterfaceAddress> interfaces;
    const char* expected;
  } table[] = {
      {"nothing", {}, "0.0.0.0"},
      {"loopback and link-local only",
       {entry("lo", "127.0.0.1"), entry("lo", "::1"), entry("eth0", "169.254.3.4"),
        entry("eth0", "fe80::1", true, "eth0")},
       "0.0.0.0"},
      {"127.0.0.2 counts", {entry("lo", "127.0.0.1"), entry("lo", "127.0.0.2")}, "127.0.0.2"},
      {"global IPv6 only", {entry("lo", "::1"), entry("eth0", "2001:db8::7")}, "2001:db8::7"},
      {"a zone is cut", {entry("eth0", "2001:db8::7%eth0")}, "2001:db8::7"},
      {"IPv4 wins whatever the order",
       {entry("eth1", "2001:db8::7"), entry("eth0", "192.0.2.10"), entry("eth2", "198.51.100.1")},
       "192.0.2.10"},
      {"a down interface is skipped", {entry("eth0", "192.0.2.10", false), entry("eth1", "198.51.100.1")},
       "198.51.100.1"},
      {"down everywhere", {entry("eth0", "192.0.2.10", false), entry("eth0", "2001:db8::7", false)}, "0.0.0.0"},
  };
  for (const auto& c : table) {
    const platform::ListedInterfaceAddressSource source(c.interfaces);
    EXPECT_EQ(primaryLocalAddress(source), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qel::transport
