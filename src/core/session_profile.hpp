// Session types, transport tiers and the two built-in session profiles (the
// transport, video and audio defaults a sender applies to a room of each
// type), plus three small connection vocabularies.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/codec_vocabulary.hpp"
#include "platform/data/json.hpp"
#include "platform/data/wire_enum.hpp"

namespace qel::core {

struct MediaPolicy;

enum class SessionType : std::uint8_t { editorial, colour };
enum class TransportTier : std::uint8_t { p2pQuic, relayQuic };
enum class ActiveTransport : std::uint8_t { none, p2pSCTP, p2pQUIC, quicRelay, sfu };
enum class ICECandidateType : std::uint8_t { host, serverReflexive, relay };
enum class ConnectionStatus : std::uint8_t { offline, connecting, live };

// Lenient JSON reading of a tier: also "quic-relay", "sfu" and "sctp-p2p";
// anything else is dataCorrupted with "Unknown TransportTier: <text>".
platform::JsonResult<TransportTier> readTransportTier(const platform::Json& value, std::string_view path = {});
inline constexpr auto jsonTransportTier = [](const platform::Json& v, std::string_view p) {
  return readTransportTier(v, p);
};

struct TransportProfile {
  bool p2pEnabled = false;
  bool relayEnabled = true;
  std::vector<TransportTier> tierPriority;

  // Without a priority: [p2pQuic, relayQuic] when p2p is enabled, else [relayQuic].
  static TransportProfile make(bool p2pEnabled, bool relayEnabled,
                               std::optional<std::vector<TransportTier>> tierPriority = std::nullopt);
};

struct VideoProfile {
  BitDepth maxBitDepth;
  ChromaSubsampling maxChroma;
  VideoCodec defaultCodec;
  BitDepth defaultBitDepth;
  ChromaSubsampling defaultChroma;
  std::int64_t defaultBitrate;
  std::int64_t maxBitrate;
  GOPStructure defaultGOP;
  ColorPreset defaultColorPreset;
  std::vector<VideoCodec> allowedCodecs;
  std::vector<ChromaSubsampling> allowedChroma;
  std::int64_t defaultKeyframeInterval;
};

struct AudioProfile {
  std::int64_t maxChannels;
  AudioCodec defaultCodec;
  std::int64_t defaultChannels;
  std::int64_t sampleRate;
  std::int64_t bitrate;
  std::vector<AudioCodec> allowedCodecs;
};

struct SessionProfile {
  SessionType type;
  TransportProfile transport;
  VideoProfile video;
  AudioProfile audio;

  // The built-in profiles, built once on first use.
  static const SessionProfile& editorial();
  static const SessionProfile& colour();
  static SessionProfile forType(SessionType type);

  MediaPolicy standardMediaPolicy() const;
};

}  // namespace qel::core

namespace qel::platform {
template <>
struct WireNames<core::SessionType> {
  static constexpr std::array<std::string_view, 2> texts{"editorial", "colour"};
};
template <>
struct WireNames<core::TransportTier> {
  static constexpr std::array<std::string_view, 2> texts{"p2p-quic", "relay-quic"};
};
template <>
struct WireNames<core::ActiveTransport> {
  static constexpr std::array<std::string_view, 5> texts{"none", "p2pSCTP", "p2pQUIC", "quicRelay", "sfu"};
};
template <>
struct WireNames<core::ICECandidateType> {
  static constexpr std::array<std::string_view, 3> texts{"host", "serverReflexive", "relay"};
};
template <>
struct WireNames<core::ConnectionStatus> {
  static constexpr std::array<std::string_view, 3> texts{"offline", "connecting", "live"};
};
}  // namespace qel::platform
