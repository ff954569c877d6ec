// The direct host's TLS identity and the player's certificate pin.
//
// No certificate authority stands behind a direct session. Every server
// start makes a fresh P-256 key in memory and a self-signed X.509 v3
// certificate for it, encoded here byte by byte (a to-be-signed part of
// exactly 204 bytes, 293 to 295 bytes in all):
//
//   30 82 hh ll  Certificate
//     30 81 C9   TBSCertificate: version 3, serial 1, ecdsa-with-SHA256,
//                issuer = subject = CN "qel-p2p-XXXXXXXX" (UTF8String),
//                validity now .. the same time one calendar day later
//                (UTCTime, UTC), id-ecPublicKey on prime256v1 (65-byte point)
//     30 0A ...  ecdsa-with-SHA256
//     03 nn 00   the DER ECDSA signature over the TBSCertificate
//
// The fingerprint, SHA-256 of the DER in 32 lower-case hex pairs joined by
// ":", travels in the advertised endpoint; the player accepts the TLS
// handshake only when the leaf certificate has exactly that fingerprint.
// The chain is not evaluated against any store and no date or name is
// examined: the pin is the whole check. Proof of the player is the
// credential's business, so the host's TLS accepts any peer.
//
// Thread note: pure functions and system queries; no state, no lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/p256_signing_key.hpp"
#include "platform/data/uuid.hpp"
#include "platform/network/interface_address_source.hpp"
#include "platform/quic/quic_identity.hpp"
#include "platform/runtime/clocks.hpp"
#include "transport/direct/quic_direct_error.hpp"

namespace qel::transport {

struct QUICDirectTLSIdentity {
  platform::quic::QuicIdentity identity;  // certificate and key, for the listener
  std::string fingerprint;                // 95 characters
};

// "com.qel.quic-p2p-" and the UUID's upper-case text (53 characters).
std::string directIdentityLabel(const platform::Uuid& uuid);
// "qel-p2p-" and the last 8 characters of the label (all of it if shorter).
std::string directCommonName(std::string_view label);

// A fresh key, label, certificate and identity, made at `clocks`' wall time.
// Errors: tlsGenerationFailed with one of the texts "Failed to generate
// private key: " + detail, "Failed to extract public key", "Failed to export
// public key", "Failed to sign certificate", "Failed to create certificate
// from DER data", "Failed to pair certificate with its private key".
std::expected<QUICDirectTLSIdentity, QUICDirectError> makeDirectTLSIdentity(const platform::Clocks& clocks);

// The certificate above for `key`, named after `label`, valid from `now`.
// Errors: tlsGenerationFailed ("Failed to export public key", "Failed to
// sign certificate").
std::expected<std::vector<std::uint8_t>, QUICDirectError> makeSelfSignedCertificateDER(
    const platform::P256SigningKey& key, std::string_view label, platform::WallClock::time_point now);

// "3f:08:...:c1": 95 characters.
std::string certificateFingerprint(std::span<const std::uint8_t> der);
// Both fingerprints normalised (lower case, hex digits only) must be 64
// digits and equal: colons, case and other separators do not matter.
bool certificateFingerprintMatches(std::span<const std::uint8_t> der, std::string_view expectedFingerprint);

// The pin check of the player's handshake: the leaf of the chain the TLS
// session offers decides; without one, the first certificate of the trust
// object's chain; without either, the peer is refused. Later certificates
// never count.
bool verifyPinnedPeerCertificate(const std::vector<std::vector<std::uint8_t>>* peerChain,
                                 const std::vector<std::vector<std::uint8_t>>* trustChain,
                                 std::string_view expectedFingerprint);

// The 32 bytes an expected fingerprint names, for the QUIC layer's leaf pin;
// nothing unless it normalises to exactly 64 hex digits.
std::optional<platform::quic::QuicFingerprint> pinnedFingerprint(std::string_view expectedFingerprint);

// The numeric address the host advertises: the first IPv4 address of an
// interface that is up, other than 127.0.0.1 and 169.254.x.x; else the
// first such IPv6 address outside ::1 and fe80 (its zone cut); else
// "0.0.0.0". Interfaces that are down are skipped: their address would send
// the player's dial nowhere.
std::string primaryLocalAddress(std::span<const platform::InterfaceAddress> interfaces);
std::string primaryLocalAddress(const platform::InterfaceAddressSource& source);

}  // namespace qel::transport
