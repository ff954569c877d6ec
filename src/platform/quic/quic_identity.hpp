// A server's TLS identity: a certificate chain and its private key, in PEM.
//
// selfSigned() makes the self-signed ECDSA P-256 identity the direct
// transport's host presents; its client pins the SHA-256 fingerprint of the
// leaf certificate instead of asking a CA. Tests also use selfSigned() for
// a server whose certificate they install as the client's trust anchor.
//
// Thread note: plain values.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/runtime/clocks.hpp"
#include "platform/quic/quic_error.hpp"

namespace qel::platform::quic {

using QuicFingerprint = std::array<std::uint8_t, 32>;

// SHA-256 of a DER certificate.
QuicFingerprint sha256Fingerprint(std::span<const std::uint8_t> der);

struct QuicSelfSignedOptions {
  std::string commonName = "qel";
  std::vector<std::string> dnsNames;     // subject alternative names
  std::vector<std::string> ipAddresses;  // "127.0.0.1", "::1", ...
  // Validity: from notBefore (now when absent) for `validity`.
  std::optional<WallClock::time_point> notBefore;
  Duration validity = std::chrono::hours(24 * 365);
};

struct QuicIdentity {
  std::string certificatePem;  // leaf first
  std::string privateKeyPem;
  std::vector<std::uint8_t> leafDer;

  QuicFingerprint fingerprint() const { return sha256Fingerprint(leafDer); }

  // Errors: tlsSetupFailed (GnuTLS code attached), invalidArgument (an IP
  // address that does not parse).
  static std::expected<QuicIdentity, QuicError> selfSigned(const QuicSelfSignedOptions& options);

  // The identity of a certificate and private key made elsewhere: a DER
  // certificate and its key as unencrypted PKCS#8 DER. The PEM texts are
  // built in memory only. Errors: tlsSetupFailed (GnuTLS code attached) when
  // either does not parse or the key is not the certificate's.
  static std::expected<QuicIdentity, QuicError> fromDer(std::span<const std::uint8_t> certificateDer,
                                                        std::span<const std::uint8_t> privateKeyPkcs8Der);

  friend bool operator==(const QuicIdentity&, const QuicIdentity&) = default;
};

}  // namespace qel::platform::quic
