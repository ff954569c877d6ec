/*
 * Builds a throwaway TLS identity and checks a peer's certificate against a pinned fingerprint.
 * Creation runs from a fresh key through a DER-encoded, self-signed certificate to the QUIC
 * identity and the fingerprint of its leaf. On the checking side, fingerprints are normalised to
 * plain hex digits before they are compared or turned into pin bytes. A separate part picks the
 * local address to advertise from the interface list. Nothing is kept between calls.
 */
#include "transport/direct/quic_direct_tls_identity.hpp"

#include <sys/socket.h>

#include <chrono>

#include <fmt/format.h>

#include "transport/direct/quic_direct_der.hpp"
#include "transport/p2p/p2p_signaling_messages.hpp"

namespace qel::transport {

namespace {

// ASN.1 tag bytes. SEQUENCE and SET carry the constructed bit 0x20 on top of their numbers 16 and
// 17, while the others are primitive.
constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kSet = 0x31;
constexpr std::uint8_t kBitString = 0x03;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kUtf8String = 0x0C;
// A SHA-256 digest has 32 bytes, each written as two hex digits.
constexpr std::size_t kFingerprintDigits = 64;

// The span borrows the text's memory, so the text must outlive it.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

QUICDirectError tlsFailure(std::string text) { return QUICDirectError::tlsGenerationFailed(std::move(text)); }

// A BIT STRING without unused bits.
std::optional<DerBytes> bitString(std::span<const std::uint8_t> bits) {
  // The first content byte of a BIT STRING counts the unused bits at its end, which is zero for
  // whole bytes.
  DerBytes content{0x00};
  content.insert(content.end(), bits.begin(), bits.end());
  return derEncode(kBitString, content);
}

std::optional<DerBytes> nameOf(std::string_view commonName) {
  const auto type = derObjectIdentifier({2, 5, 4, 3});
  const auto value = derEncode(kUtf8String, bytesOf(commonName));
  const auto attribute = derConstructed(kSequence, {*type, *value});
  if (!attribute) return std::nullopt;
  const auto set = derConstructed(kSet, {*attribute});
  if (!set) return std::nullopt;
  return derConstructed(kSequence, {*set});
}

// The same clock time one calendar day later, in UTC.
platform::WallClock::time_point oneCalendarDayLater(platform::WallClock::time_point time) {
  using namespace std::chrono;
  // Splitting off the day keeps the time of day apart: 31 December 18:30 becomes 31 December plus
  // 18:30, and the result is 1 January 18:30. UTC system time has no daylight saving shifts, so
  // the step is always 24 hours.
  const auto day = floor<days>(time);
  const year_month_day date(day);
  return sys_days(date) + days(1) + (time - day);
}

}  // namespace

std::string directIdentityLabel(const platform::Uuid& uuid) { return "com.qel.quic-p2p-" + uuid.uuidString(); }

std::string directCommonName(std::string_view label) {
  // A label ending in "1A2B3C4D5E6F" gives "qel-p2p-3C4D5E6F". The length test keeps the
  // subtraction from wrapping on a short label.
  return "qel-p2p-" + std::string(label.size() > 8 ? label.substr(label.size() - 8) : label);
}

std::expected<std::vector<std::uint8_t>, QUICDirectError> makeSelfSignedCertificateDER(
    const platform::P256SigningKey& key, std::string_view label, platform::WallClock::time_point now) {
  const auto point = key.publicPoint();
  if (!point) return std::unexpected(tlsFailure("Failed to export public key"));

  // Explicit context tag 0 of length 3 around INTEGER 2. X.509 counts versions from zero, so 2
  // means version 3.
  const DerBytes version{0xA0, 0x03, 0x02, 0x01, 0x02};
  const std::uint8_t serialBytes[] = {0x01};  // top bit clear: no leading zero
  const auto serial = derEncode(kInteger, serialBytes);
  const auto ecdsaWithSha256 = derObjectIdentifier({1, 2, 840, 10045, 4, 3, 2});
  const auto signatureAlgorithm = derConstructed(kSequence, {*ecdsaWithSha256});
  const auto name = nameOf(directCommonName(label));
  const auto validity = derConstructed(kSequence, {derUTCTime(now), derUTCTime(oneCalendarDayLater(now))});
  const auto ecPublicKey = derObjectIdentifier({1, 2, 840, 10045, 2, 1});
  const auto prime256v1 = derObjectIdentifier({1, 2, 840, 10045, 3, 1, 7});
  const auto keyAlgorithm = derConstructed(kSequence, {*ecPublicKey, *prime256v1});
  const auto publicKey = bitString(*point);
  const auto publicKeyInfo = derConstructed(kSequence, {*keyAlgorithm, *publicKey});
  if (!serial || !signatureAlgorithm || !name || !validity || !publicKeyInfo) {
    return std::unexpected(tlsFailure("Failed to export public key"));
  }
  // X.509 fixes this order: version, serial, signature algorithm, issuer, validity, subject,
  // public key. The name appears twice because a self-signed certificate has the same issuer and
  // subject.
  const auto tbs = derConstructed(
      kSequence, {version, *serial, *signatureAlgorithm, *name, *validity, *name, *publicKeyInfo});
  if (!tbs) return std::unexpected(tlsFailure("Failed to export public key"));

  // The signature covers these exact bytes, so the same encoding goes into the certificate below.
  // The algorithm identifier is reused outside as well, because X.509 requires both copies to
  // agree.
  const auto signature = key.signSha256(*tbs);
  if (!signature) return std::unexpected(tlsFailure("Failed to sign certificate"));
  const auto signatureValue = bitString(*signature);
  if (!signatureValue) return std::unexpected(tlsFailure("Failed to sign certificate"));
  const auto certificate = derConstructed(kSequence, {*tbs, *signatureAlgorithm, *signatureValue});
  if (!certificate) return std::unexpected(tlsFailure("Failed to sign certificate"));
  return *certificate;
}

std::expected<QUICDirectTLSIdentity, QUICDirectError> makeDirectTLSIdentity(const platform::Clocks& clocks) {
  const std::string label = directIdentityLabel(platform::Uuid::generate());
  auto key = platform::P256SigningKey::generate();
  if (!key) return std::unexpected(tlsFailure("Failed to generate private key: " + key.error().description()));
  // Tested here first so that a missing point gets its own text instead of the export error that
  // makeSelfSignedCertificateDER would return.
  if (!key->publicPoint()) return std::unexpected(tlsFailure("Failed to extract public key"));
  auto der = makeSelfSignedCertificateDER(*key, label, clocks.wallNow());
  if (!der) return std::unexpected(der.error());
  const auto privateKey = key->privateKeyPkcs8Der();
  if (!privateKey) return std::unexpected(tlsFailure("Failed to pair certificate with its private key"));
  auto identity = platform::quic::QuicIdentity::fromDer(*der, *privateKey);
  if (!identity) {
    // The key loads as the platform built it, so a refusal is the
    // certificate's.
    return std::unexpected(tlsFailure("Failed to create certificate from DER data"));
  }
  // Must come before the return, which moves the identity and its leaf away.
  std::string fingerprint = certificateFingerprint(identity->leafDer);
  return QUICDirectTLSIdentity{std::move(*identity), std::move(fingerprint)};
}

std::string certificateFingerprint(std::span<const std::uint8_t> der) {
  const platform::Sha256Digest digest = platform::sha256(der);
  std::string text;
  // 32 pairs of digits and 31 colons.
  text.reserve(95);
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i != 0) text.push_back(':');
    // The padding to two digits matters: byte 8 must read "08", or the text would fall short of
    // the 64 digits the comparison asks for.
    text += fmt::format("{:02x}", digest[i]);
  }
  return text;
}

bool certificateFingerprintMatches(std::span<const std::uint8_t> der, std::string_view expectedFingerprint) {
  const std::string actual = normalizedHexFingerprint(certificateFingerprint(der));
  const std::string expected = normalizedHexFingerprint(expectedFingerprint);
  // Equality alone would let two equally malformed texts match, so both lengths are tested too.
  return actual.size() == kFingerprintDigits && expected.size() == kFingerprintDigits && actual == expected;
}

bool verifyPinnedPeerCertificate(const std::vector<std::vector<std::uint8_t>>* peerChain,
                                 const std::vector<std::vector<std::uint8_t>>* trustChain,
                                 std::string_view expectedFingerprint) {
  if (peerChain != nullptr && !peerChain->empty()) {
    // The answer is final even when it is false: a leaf that does not match gets no second try
    // through trustChain. A null chain and an empty one are treated alike.
    return certificateFingerprintMatches(peerChain->front(), expectedFingerprint);
  }
  if (trustChain != nullptr && !trustChain->empty()) {
    return certificateFingerprintMatches(trustChain->front(), expectedFingerprint);
  }
  return false;
}

std::optional<platform::quic::QuicFingerprint> pinnedFingerprint(std::string_view expectedFingerprint) {
  const std::string digits = normalizedHexFingerprint(expectedFingerprint);
  if (digits.size() != kFingerprintDigits) return std::nullopt;
  // Works only for digits and lower-case letters, which is why the text is normalised first. For
  // "3f" the loop below computes 3 * 16 + 15 = 63.
  const auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  platform::quic::QuicFingerprint pin{};
  for (std::size_t i = 0; i < pin.size(); ++i) {
    pin[i] = static_cast<std::uint8_t>(value(digits[2 * i]) * 16 + value(digits[2 * i + 1]));
  }
  return pin;
}

std::string primaryLocalAddress(std::span<const platform::InterfaceAddress> interfaces) {
  // These point into the caller's span and are read only during this call, since the result is
  // returned as a string of its own.
  const platform::InterfaceAddress* firstIpv4 = nullptr;
  const platform::InterfaceAddress* firstIpv6 = nullptr;
  for (const platform::InterfaceAddress& entry : interfaces) {
    if (!entry.up) continue;
    const std::string_view address = entry.address;
    if (entry.family == AF_INET) {
      if (address == "127.0.0.1" || address.starts_with("169.254.")) continue;
      // Only the first match is kept, so the order of the list decides. The loop still runs to the
      // end, because an IPv4 address listed after an IPv6 one is preferred.
      if (firstIpv4 == nullptr) firstIpv4 = &entry;
    } else if (entry.family == AF_INET6) {
      // The prefix tests also catch addresses with a zone, such as "fe80::1%eth0".
      if (address.starts_with("::1") || address.starts_with("fe80")) continue;
      if (firstIpv6 == nullptr) firstIpv6 = &entry;
    }
  }
  if (firstIpv4 != nullptr) return firstIpv4->address;
  // Without a '%', find returns npos and substr keeps the whole address.
  if (firstIpv6 != nullptr) return firstIpv6->address.substr(0, firstIpv6->address.find('%'));
  return "0.0.0.0";
}

std::string primaryLocalAddress(const platform::InterfaceAddressSource& source) {
  // The named vector keeps the entries alive while the other overload reads them through its span.
  const std::vector<platform::InterfaceAddress> interfaces = source.interfaceAddresses();
  return primaryLocalAddress(interfaces);
}

}  // namespace qel::transport
