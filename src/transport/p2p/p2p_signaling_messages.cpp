/*
 * Translates between signalling enums and their wire names, and between probe structs and JSON
 * payload text. Each decoder pairs platform::decodeJsonText with a reader from the anonymous
 * namespace that names the required fields. Readers check presence and type, not meaning. The
 * remote-desktop types are a subset of the general ones and borrow their names, so each name is
 * spelled in one table only. The acknowledgement gate is the one piece with state, kept in its
 * caller's object.
 */
#include "transport/p2p/p2p_signaling_messages.hpp"

#include <array>

#include "platform/data/json_object_reader.hpp"

namespace qel::transport {
namespace {

// Position is meaning: entry i names the enum value i, and both lookups rely on it. A new type
// must take the same place here and in P2PSignalingMessageType.
constexpr std::array<std::string_view, 11> typeNames{"quic-endpoint",
                                                     "quic-ice-candidates",
                                                     "quic-native-endpoint",
                                                     "quic-native-ice-candidates",
                                                     "quic-advertisement-ack",
                                                     "quic-native-probe",
                                                     "lan-probe",
                                                     "browser-probe",
                                                     "rd-e2ee-offer",
                                                     "rd-e2ee-answer",
                                                     "rd-e2ee-ready"};

// Fills the fields without comparing them to the expected protocol or versions. A decoded probe
// can therefore still be one that isValid() refuses, and a receiver has to ask.
platform::JsonResult<QUICNativeProbeEnvelope> readProbe(const platform::Json& json) {
  QUICNativeProbeEnvelope probe;
  platform::JsonObjectReader reader(json, "");
  reader.required("schemaVersion", platform::jsonInteger<std::int64_t>, probe.schemaVersion);
  reader.required("protocol", platform::jsonString, probe.protocolName);
  reader.required("protocolVersion", platform::jsonInteger<std::int64_t>, probe.protocolVersion);
  reader.required("ip", platform::jsonString, probe.ip);
  reader.required("port", platform::jsonInteger<std::uint16_t>, probe.port);
  return reader.finish(std::move(probe));
}

// The prefixes are taken as plain strings; their "a.b.c.0/24" form is not checked here.
platform::JsonResult<LANProbePayload> readLANProbe(const platform::Json& json) {
  LANProbePayload probe;
  platform::JsonObjectReader reader(json, "");
  reader.required("prefixes", platform::jsonArrayOf(platform::jsonString), probe.prefixes);
  return reader.finish(std::move(probe));
}

platform::JsonResult<BrowserProbePayload> readBrowserProbe(const platform::Json& json) {
  BrowserProbePayload probe;
  platform::JsonObjectReader reader(json, "");
  reader.required("ip", platform::jsonString, probe.ip);
  reader.required("port", platform::jsonInteger<std::uint16_t>, probe.port);
  return reader.finish(std::move(probe));
}

}  // namespace

// A value outside the enum makes at() throw std::out_of_range.
std::string_view p2pSignalingMessageTypeName(P2PSignalingMessageType type) { return typeNames.at(std::size_t(type)); }

std::optional<P2PSignalingMessageType> parseP2PSignalingMessageType(std::string_view name) {
  for (std::size_t i = 0; i < typeNames.size(); ++i) {
    if (typeNames[i] == name) return static_cast<P2PSignalingMessageType>(i);
  }
  return std::nullopt;
}

// Makes differently written fingerprints comparable: "AB:cd 0F" becomes "abcd0f". The length is
// not checked, and a text without hexadecimal digits gives an empty string.
std::string normalizedHexFingerprint(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const char lower = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    if ((lower >= '0' && lower <= '9') || (lower >= 'a' && lower <= 'f')) out += lower;
  }
  return out;
}

// Both versions must match exactly, so a newer peer's probe is refused rather than read in part.
// The address only has to be non-empty; whether it is a real IP is not tested.
bool QUICNativeProbeEnvelope::isValid() const {
  return schemaVersion == nativeSignalingSchemaVersion && protocolName == nativeSignalingProtocol &&
         protocolVersion == nativeSignalingProtocolVersion && !ip.empty() && port != 0;
}

std::optional<std::string> encodeQUICNativeProbeEnvelope(const QUICNativeProbeEnvelope& probe) {
  return platform::dumpJson(platform::Json{{"schemaVersion", probe.schemaVersion},
                                           {"protocol", probe.protocolName},
                                           {"protocolVersion", probe.protocolVersion},
                                           {"ip", probe.ip},
                                           {"port", probe.port}});
}

std::optional<QUICNativeProbeEnvelope> decodeQUICNativeProbeEnvelope(std::string_view payload) {
  return platform::decodeJsonText<QUICNativeProbeEnvelope>(payload, readProbe);
}

std::optional<std::string> encodeLANProbePayload(const LANProbePayload& probe) {
  return platform::dumpJson(platform::Json{{"prefixes", probe.prefixes}});
}

std::optional<LANProbePayload> decodeLANProbePayload(std::string_view payload) {
  return platform::decodeJsonText<LANProbePayload>(payload, readLANProbe);
}

std::optional<std::string> encodeBrowserProbePayload(const BrowserProbePayload& probe) {
  return platform::dumpJson(platform::Json{{"ip", probe.ip}, {"port", probe.port}});
}

std::optional<BrowserProbePayload> decodeBrowserProbePayload(std::string_view payload) {
  return platform::decodeJsonText<BrowserProbePayload>(payload, readBrowserProbe);
}

// Each half sets its own flag and then looks for the other, so the order of arrival does not
// matter. Endpoint first gives false, candidates next give true, and a repeated endpoint gives
// false again. Nothing here clears the flags, so another advertisement needs a fresh gate. Other
// or unknown type names change nothing.
bool QUICNativeAdvertisementAckGate::record(std::string_view typeName) {
  const auto type = parseP2PSignalingMessageType(typeName);
  if (type == P2PSignalingMessageType::quicNativeEndpoint) {
    endpointReceived = true;
    if (!candidatesReceived) return false;
  } else if (type == P2PSignalingMessageType::quicNativeIceCandidates) {
    candidatesReceived = true;
    if (!endpointReceived) return false;
  } else {
    return false;
  }
  // Reached with both halves present, which stays so for repeats; the claim is what limits the
  // answer to one true.
  if (acknowledgementClaimed) return false;
  acknowledgementClaimed = true;
  return true;
}

std::string_view hybridAuthenticatedSignalingTypeName(HybridAuthenticatedSignalingType type) {
  return p2pSignalingMessageTypeName(messageType(type));
}

std::optional<HybridAuthenticatedSignalingType> parseHybridAuthenticatedSignalingType(std::string_view name) {
  // quicEndpoint merely stands for an unknown name: it is none of the three cases, so it falls to
  // the default and gives nothing.
  switch (parseP2PSignalingMessageType(name).value_or(P2PSignalingMessageType::quicEndpoint)) {
    case P2PSignalingMessageType::rdE2EEOffer: return HybridAuthenticatedSignalingType::rdE2EEOffer;
    case P2PSignalingMessageType::rdE2EEAnswer: return HybridAuthenticatedSignalingType::rdE2EEAnswer;
    case P2PSignalingMessageType::rdE2EEReady: return HybridAuthenticatedSignalingType::rdE2EEReady;
    default: return std::nullopt;
  }
}

P2PSignalingMessageType messageType(HybridAuthenticatedSignalingType type) {
  // Without a default case, compilers can warn when an enumerator is added and not mapped; the
  // return after the switch serves only values outside the enum.
  switch (type) {
    case HybridAuthenticatedSignalingType::rdE2EEOffer: return P2PSignalingMessageType::rdE2EEOffer;
    case HybridAuthenticatedSignalingType::rdE2EEAnswer: return P2PSignalingMessageType::rdE2EEAnswer;
    case HybridAuthenticatedSignalingType::rdE2EEReady: return P2PSignalingMessageType::rdE2EEReady;
  }
  return P2PSignalingMessageType::rdE2EEOffer;
}

}  // namespace qel::transport

std::size_t std::hash<qel::transport::BrowserProbePayload>::operator()(
    const qel::transport::BrowserProbePayload& probe) const noexcept {
  // Uses the same two fields as operator==, so equal probes hash alike. Ports on one address stay
  // apart: 19302 and 3478 give values 15824 apart. Unsigned overflow just wraps.
  return std::hash<std::string>{}(probe.ip) * 31 + probe.port;
}
