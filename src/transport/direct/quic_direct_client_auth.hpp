// The direct session's single-use credential and the endpoint the host
// advertises with it. The credential proves the player to the host (the
// certificate pin proves the host to the player); it travels inside
// signalling, so nothing here ever logs it.
//
// Thread note: plain values and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/uuid.hpp"

namespace qel::transport {

inline constexpr std::size_t clientAuthSecretByteCount = 32;
inline constexpr std::size_t clientAuthSecretTextLength = 43;
using ClientAuthSecret = std::array<std::uint8_t, clientAuthSecretByteCount>;

// The secret's text: base64url of the 32 bytes without the trailing "=".
std::string encodeClientAuthSecret(const ClientAuthSecret& secret);
// The 32 bytes of a secret text, or nothing unless the text is exactly what
// encodeClientAuthSecret writes (so no stray low bits in the last letter).
std::optional<ClientAuthSecret> decodeClientAuthSecret(std::string_view text);

struct QUICDirectClientAuth {
  std::uint8_t version = 1;
  platform::Uuid connectionId;
  std::string secret;             // 43 characters of base64url
  std::uint64_t expiresAtMs = 0;  // wall clock, ms since 1970

  // Version 1, a secret that reads as 32 bytes and a non-zero expiry; the
  // expiry is not judged against any clock.
  bool isWellFormed() const;

  friend bool operator==(const QUICDirectClientAuth&, const QUICDirectClientAuth&) = default;
};

inline constexpr std::string_view nativeProtocolHint = "native-quic-qel-p2p";
inline constexpr std::string_view webTransportProtocolHint = "webtransport-h3";
inline constexpr std::string_view unknownProtocolHint = "unknown";

inline constexpr std::string_view clientAuthCapability = "client-auth-v1";
inline constexpr std::string_view singleBidiCarrierCapability = "single-bidi-carrier-v1";
inline constexpr std::string_view mediaCreditStreamCapability = "media-credit-stream-v1";
// What the host advertises, in this order.
std::vector<std::string> advertisedDirectCapabilities();

struct QUICDirectEndpoint {
  std::string host;
  std::uint16_t port = 0;
  std::string tlsFingerprint;
  std::uint16_t localPort = 0;
  std::string protocolHint{unknownProtocolHint};  // JSON key "protocol"
  std::vector<std::string> capabilities;
  std::optional<QUICDirectClientAuth> clientAuth;

  friend bool operator==(const QUICDirectEndpoint&, const QUICDirectEndpoint&) = default;
};

// JSON texts. Decoding fails whole on a missing required key or a value of
// the wrong type or range; encoding fails only on text that is not UTF-8.
std::optional<std::string> encodeQUICDirectClientAuthJSON(const QUICDirectClientAuth& auth);
std::optional<QUICDirectClientAuth> decodeQUICDirectClientAuthJSON(std::string_view text);
std::optional<std::string> encodeQUICDirectEndpointJSON(const QUICDirectEndpoint& endpoint);
std::optional<QUICDirectEndpoint> decodeQUICDirectEndpointJSON(std::string_view text);

}  // namespace qel::transport
