// The client-auth-v1 messages of a direct session's authentication stream:
// the player's 50-byte preface that proves the credential, and the host's
// 18-byte acknowledgement. Each is the only message on its side of the
// stream: no length prefix, no other field.
//
//   preface          0xFC 0x01 <16 bytes connection id> <32 secret bytes>
//   acknowledgement  0xFB 0x01 <16 bytes connection id>
//
// The identifier's bytes are in the order of its text form.
//
// Thread note: pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "platform/data/uuid.hpp"
#include "transport/direct/quic_direct_client_auth.hpp"

namespace qel::transport {

enum class QUICDirectAuthError : std::uint8_t {
  invalidCredential,
  invalidLength,
  invalidMarker,
  unsupportedVersion,
  connectionMismatch,
  secretMismatch,
  expired,
  credentialConsumed,
  unknownGroup,
  primaryStreamLimitReached,
  groupLimitReached,
  groupNotAuthenticated,
};

// The case name: what logs print, never anything of the credential.
std::string_view quicDirectAuthErrorName(QUICDirectAuthError error);

namespace QUICDirectAuthWire {

inline constexpr std::size_t prefaceLength = 50;
inline constexpr std::size_t acknowledgementLength = 18;
inline constexpr std::uint8_t prefaceMarker = 0xFC;
inline constexpr std::uint8_t acknowledgementMarker = 0xFB;
inline constexpr std::uint8_t wireVersion = 0x01;

struct Preface {
  std::uint8_t version = 1;
  platform::Uuid connectionId;
  std::vector<std::uint8_t> secret;  // 32 bytes

  friend bool operator==(const Preface&, const Preface&) = default;
};

// invalidCredential unless the version is 1 and the secret reads; the
// expiry is not examined.
std::expected<std::vector<std::uint8_t>, QUICDirectAuthError> encodeClientAuthPreface(
    const QUICDirectClientAuth& credential);
// Checks, in order: length, marker, version.
std::expected<Preface, QUICDirectAuthError> decodeClientAuthPreface(std::span<const std::uint8_t> data);

std::vector<std::uint8_t> encodeClientAuthAcknowledgement(const platform::Uuid& connectionId);
// Checks, in order: length, marker, version, identifier.
std::expected<void, QUICDirectAuthError> verifyClientAuthAcknowledgement(std::span<const std::uint8_t> data,
                                                                         const platform::Uuid& connectionId);

// Whether two byte strings are equal, in a time that depends only on the
// longer length: secrets are compared with nothing else.
bool constantTimeEquals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace QUICDirectAuthWire

}  // namespace qel::transport
