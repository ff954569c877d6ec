// The vocabulary inside a signalling envelope: the eleven message type
// names, the probe payloads, the advertisement acknowledgement and its
// once-only gate, the remote-desktop messages handed on unread, and the
// fingerprint normaliser every comparison of certificate fingerprints uses.
// The native advertisement itself (endpoint offer and candidate envelope)
// lives with the hybrid transport, beside the direct endpoint it describes.
//
// Payload decoders take the envelope's payload text and give a value or
// nothing; they never throw.
//
// Thread note: plain values and pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/uuid.hpp"

namespace qel::transport {

enum class P2PSignalingMessageType : std::uint8_t {
  quicEndpoint,
  quicIceCandidates,
  quicNativeEndpoint,
  quicNativeIceCandidates,
  quicAdvertisementAck,
  quicNativeProbe,
  lanProbe,
  browserProbe,
  rdE2EEOffer,
  rdE2EEAnswer,
  rdE2EEReady,
};

std::string_view p2pSignalingMessageTypeName(P2PSignalingMessageType type);
// Exactly one of the eleven names; anything else is no type.
std::optional<P2PSignalingMessageType> parseP2PSignalingMessageType(std::string_view name);

// What the native payloads carry as their protocol.
inline constexpr std::int64_t nativeSignalingSchemaVersion = 1;
inline constexpr std::string_view nativeSignalingProtocol = "native-quic-qel-p2p";
inline constexpr std::int64_t nativeSignalingProtocolVersion = 1;

// The payload of "quic-advertisement-ack".
inline constexpr std::string_view advertisementAcknowledgementPayload = R"({"version":1})";

// Lower case, hexadecimal digits only: separators drop out.
std::string normalizedHexFingerprint(std::string_view text);

struct QUICNativeProbeEnvelope {
  std::int64_t schemaVersion = nativeSignalingSchemaVersion;
  std::string protocolName{nativeSignalingProtocol};  // JSON "protocol"
  std::int64_t protocolVersion = nativeSignalingProtocolVersion;
  std::string ip;
  std::uint16_t port = 0;

  bool isValid() const;

  friend bool operator==(const QUICNativeProbeEnvelope&, const QUICNativeProbeEnvelope&) = default;
};

struct LANProbePayload {
  std::vector<std::string> prefixes;  // "a.b.c.0/24"

  friend bool operator==(const LANProbePayload&, const LANProbePayload&) = default;
};

struct BrowserProbePayload {
  std::string ip;
  std::uint16_t port = 0;

  friend bool operator==(const BrowserProbePayload&, const BrowserProbePayload&) = default;
};

// Texts are nothing only when a field is not UTF-8.
std::optional<std::string> encodeQUICNativeProbeEnvelope(const QUICNativeProbeEnvelope& probe);
std::optional<QUICNativeProbeEnvelope> decodeQUICNativeProbeEnvelope(std::string_view payload);
std::optional<std::string> encodeLANProbePayload(const LANProbePayload& probe);
std::optional<LANProbePayload> decodeLANProbePayload(std::string_view payload);
std::optional<std::string> encodeBrowserProbePayload(const BrowserProbePayload& probe);
std::optional<BrowserProbePayload> decodeBrowserProbePayload(std::string_view payload);

// The acknowledgement goes out once per advertisement, on whichever half
// (endpoint or candidates) arrives second.
struct QUICNativeAdvertisementAckGate {
  bool endpointReceived = false;
  bool candidatesReceived = false;
  bool acknowledgementClaimed = false;

  // True exactly when the acknowledgement must be sent now.
  bool record(std::string_view typeName);

  friend bool operator==(const QUICNativeAdvertisementAckGate&, const QUICNativeAdvertisementAckGate&) = default;
};

enum class HybridAuthenticatedSignalingType : std::uint8_t { rdE2EEOffer, rdE2EEAnswer, rdE2EEReady };

std::string_view hybridAuthenticatedSignalingTypeName(HybridAuthenticatedSignalingType type);
std::optional<HybridAuthenticatedSignalingType> parseHybridAuthenticatedSignalingType(std::string_view name);
P2PSignalingMessageType messageType(HybridAuthenticatedSignalingType type);

// What the transport hands on of an admitted remote-desktop message; the
// payload is opaque to it.
struct HybridAuthenticatedSignalingMessage {
  HybridAuthenticatedSignalingType type = HybridAuthenticatedSignalingType::rdE2EEOffer;
  std::vector<std::uint8_t> payload;
  std::string peerIdentity;
  platform::Uuid sessionId;

  friend bool operator==(const HybridAuthenticatedSignalingMessage&,
                         const HybridAuthenticatedSignalingMessage&) = default;
};

// One address of a race.
struct QUICDirectDialCandidate {
  std::string host;
  std::uint16_t port = 0;

  friend bool operator==(const QUICDirectDialCandidate&, const QUICDirectDialCandidate&) = default;
};

}  // namespace qel::transport

template <>
struct std::hash<qel::transport::BrowserProbePayload> {
  std::size_t operator()(const qel::transport::BrowserProbePayload& probe) const noexcept;
};
