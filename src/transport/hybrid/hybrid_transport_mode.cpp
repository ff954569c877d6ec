/*
 * Converts the mode and candidate enums to their texts and back, and supplies the preset servers,
 * the viewer's configuration and the error messages. Both directions read the same tables, in
 * which a text's position is the value of its case, so a change to an enum must be matched in its
 * table.
 */
#include "transport/hybrid/hybrid_transport_mode.hpp"

#include <array>

namespace qel::transport {
namespace {

constexpr std::array<std::string_view, 4> modeTexts{"disconnected", "connecting", "quicP2P", "quicRelay"};
constexpr std::array<std::string_view, 4> candidateTypeTexts{"host", "srflx", "relay", "unknown"};

// Relies on E counting from 0 without gaps: "quicP2P" is at index 2 and becomes case 2. The match
// is exact, so "quicp2p" or an empty text gives nullopt.
template <class E, std::size_t N>
std::optional<E> caseOf(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

// at() throws std::out_of_range for a value beyond the table instead of reading past its end.
std::string_view hybridTransportModeText(HybridTransportMode mode) { return modeTexts.at(std::size_t(mode)); }

std::optional<HybridTransportMode> parseHybridTransportMode(std::string_view text) {
  return caseOf<HybridTransportMode>(modeTexts, text);
}

std::string_view candidateTypeText(CandidateType type) { return candidateTypeTexts.at(std::size_t(type)); }

// The text "unknown" parses to the case of that name, while an unlisted text gives nullopt.
std::optional<CandidateType> parseCandidateType(std::string_view text) {
  return caseOf<CandidateType>(candidateTypeTexts, text);
}

const ICEServerConfig& ICEServerConfig::publicSTUN() {
  static const ICEServerConfig servers{
      .urls = {"stun:stun.l.google.com:19302", "stun:stun1.l.google.com:19302", "stun:stun.cloudflare.com:3478",
               "stun:stun.cloudflare.com:443", "stun:stun.stunprotocol.org:3478"},
      .username = std::nullopt,
      .credential = std::nullopt};
  return servers;
}

HybridTransportConfig HybridTransportConfig::colourViewer() {
  HybridTransportConfig config;
  config.iceServers = {ICEServerConfig::publicSTUN()};
  return config;
}

std::string_view hybridTransportErrorText(HybridTransportError error) {
  switch (error) {
    case HybridTransportError::notConnected: return "Transport not connected";
    case HybridTransportError::noTargetIdentity: return "No target identity specified";
    case HybridTransportError::sdpCreationFailed: return "Failed to create SDP";
    case HybridTransportError::p2pChannelNotOpen: return "P2P data channel not open";
    case HybridTransportError::sendFailed: return "Failed to send data";
    case HybridTransportError::timeout: return "Connection timeout";
    case HybridTransportError::messageTooLarge: return "Message exceeds data channel size limit; caller must pre-chunk";
  }
  // Reached only by a value outside the enum, since every named case returns above.
  return "Transport not connected";
}

}  // namespace qel::transport
