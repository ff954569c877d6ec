// The values a hybrid transport and its owners share: its mode, the kind of
// the active path's candidate, the carrier of a remote control frame, one
// quality sample, the configuration and the transport's error.
//
// Thread note: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/session_profile.hpp"

namespace qel::transport {

// Raw texts are the case names; equality goes by the case.
enum class HybridTransportMode : std::uint8_t { disconnected, connecting, quicP2P, quicRelay };

std::string_view hybridTransportModeText(HybridTransportMode mode);
// Exactly one of the four raw texts; anything else is no mode.
std::optional<HybridTransportMode> parseHybridTransportMode(std::string_view text);

enum class CandidateType : std::uint8_t { host, srflx, relay, unknown };

std::string_view candidateTypeText(CandidateType type);
std::optional<CandidateType> parseCandidateType(std::string_view text);

// Where a remote control frame arrived: a record on the direct path or a
// room data message.
enum class HybridRemoteSidebandCarrier : std::uint8_t { quicDirect, signaling };

struct TransportStats {
  HybridTransportMode mode = HybridTransportMode::disconnected;
  CandidateType candidateType = CandidateType::unknown;
  double throughputMbps = 0;
  double rttMs = 0;
  double packetLossPercent = 0;
  std::uint64_t bytesSent = 0;      // direct and relay together
  std::uint64_t bytesReceived = 0;  // direct and relay together

  friend bool operator==(const TransportStats&, const TransportStats&) = default;
};

struct ICEServerConfig {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;

  // Five public STUN servers without credentials, made once on first use.
  static const ICEServerConfig& publicSTUN();

  friend bool operator==(const ICEServerConfig&, const ICEServerConfig&) = default;
};

struct HybridTransportConfig {
  std::vector<ICEServerConfig> iceServers;
  bool forceRelay = false;
  std::int64_t p2pTimeoutMs = 30000;
  std::int64_t qualityCheckIntervalMs = 2000;
  double minThroughputMbps = 20.0;
  double maxRttMs = 300.0;
  // The relay tier is usable only when both are present.
  std::optional<std::string> relayURL;
  std::optional<std::string> relayPublisherToken;
  bool disableP2P = false;
  bool disableQUICDirect = false;
  double quicDirectTimeoutSeconds = 5.0;
  double quicRelayTimeoutSeconds = 5.0;
  std::vector<core::TransportTier> tierPriority{core::TransportTier::p2pQuic, core::TransportTier::relayQuic};

  // What the viewer passes in a colour session: public STUN servers and no
  // relay, since its fallback is the colour receiver's own warm relay.
  static HybridTransportConfig colourViewer();

  friend bool operator==(const HybridTransportConfig&, const HybridTransportConfig&) = default;
};

enum class HybridTransportError : std::uint8_t {
  notConnected,
  noTargetIdentity,
  sdpCreationFailed,
  p2pChannelNotOpen,
  sendFailed,
  timeout,
  messageTooLarge,
};

// The user text of an error.
std::string_view hybridTransportErrorText(HybridTransportError error);

}  // namespace qel::transport
