/*
 * Carries the direct QUIC endpoint and its candidates between typed values and JSON, and turns
 * what was received into an ordered dial list. A sender builds values with from() or make() and
 * encodes them. Decoding does not call isValid(), so a receiver has to; the selector does it
 * itself for both envelope and offer. An accepted envelope is stored under its normalised
 * fingerprint, an offer with the same fingerprint finds it, and dialCandidates() merges such
 * candidates with an endpoint.
 */
#include "transport/hybrid/quic_native_advertisement.hpp"

#include <algorithm>
#include <unordered_set>

#include "platform/data/json_object_reader.hpp"
#include "transport/direct/quic_direct_json.hpp"

namespace qel::transport {
namespace {

// A SHA-256 digest is 32 bytes, at two hex digits each.
constexpr std::size_t fingerprintDigits = 64;

// The length is taken after normalising, in the same form the selector uses as its key.
bool hasValidFingerprint(std::string_view fingerprint) {
  return normalizedHexFingerprint(fingerprint).size() == fingerprintDigits;
}

// Changes A to Z and leaves other bytes alone, so the result does not depend on the process
// locale.
std::string asciiLowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

platform::JsonResult<QUICNativeCandidateEnvelope::Candidate> readCandidate(const platform::Json& json,
                                                                           std::string_view path) {
  QUICNativeCandidateEnvelope::Candidate candidate;
  platform::JsonObjectReader reader(json, path);
  reader.required("ip", platform::jsonString, candidate.ip);
  reader.required("port", platform::jsonInteger<std::uint16_t>, candidate.port);
  // This key is in snake case, unlike the camel-case keys of the envelope around it. It must stay
  // equal to the one the encoder writes, or envelopes from a peer stop decoding.
  reader.required("candidate_type", platform::jsonString, candidate.candidateType);
  reader.required("priority", platform::jsonInteger<std::uint32_t>, candidate.priority);
  return reader.finish(std::move(candidate));
}

// Reads the keys encodeQUICNativeEndpointOffer() writes, so the two must change together.
// localPort and clientAuth are read as optional, the others as required.
platform::JsonResult<QUICNativeEndpointOffer> readOffer(const platform::Json& json) {
  QUICNativeEndpointOffer offer;
  platform::JsonObjectReader reader(json, "");
  reader.required("schemaVersion", platform::jsonInteger<std::int64_t>, offer.schemaVersion);
  reader.required("protocol", platform::jsonString, offer.protocolName);
  reader.required("protocolVersion", platform::jsonInteger<std::int64_t>, offer.protocolVersion);
  reader.required("alpn", platform::jsonString, offer.alpn);
  reader.required("certificateHashAlgorithm", platform::jsonString, offer.certificateHashAlgorithm);
  reader.required("tlsFingerprint", platform::jsonString, offer.tlsFingerprint);
  reader.required("host", platform::jsonString, offer.host);
  reader.required("port", platform::jsonInteger<std::uint16_t>, offer.port);
  reader.optional("localPort", platform::jsonInteger<std::uint16_t>, offer.localPort);
  reader.required("capabilities", platform::jsonArrayOf(platform::jsonString), offer.capabilities);
  reader.optional("clientAuth", jsonQUICDirectClientAuth, offer.clientAuth);
  return reader.finish(std::move(offer));
}

platform::JsonResult<QUICNativeCandidateEnvelope> readCandidateEnvelope(const platform::Json& json) {
  QUICNativeCandidateEnvelope envelope;
  platform::JsonObjectReader reader(json, "");
  reader.required("schemaVersion", platform::jsonInteger<std::int64_t>, envelope.schemaVersion);
  reader.required("protocol", platform::jsonString, envelope.protocolName);
  reader.required("protocolVersion", platform::jsonInteger<std::int64_t>, envelope.protocolVersion);
  reader.required("tlsFingerprint", platform::jsonString, envelope.tlsFingerprint);
  reader.required("candidates", platform::jsonArrayOf(readCandidate), envelope.candidates);
  return reader.finish(std::move(envelope));
}

}  // namespace

// Schema, protocol, ALPN and hash algorithm keep their defaults, which are the values isValid()
// demands. An offer made here can therefore fail that check only on its fingerprint, host or port.
QUICNativeEndpointOffer QUICNativeEndpointOffer::from(const QUICDirectEndpoint& endpoint) {
  QUICNativeEndpointOffer offer;
  offer.tlsFingerprint = endpoint.tlsFingerprint;
  offer.host = endpoint.host;
  offer.port = endpoint.port;
  offer.localPort = endpoint.localPort;
  offer.capabilities = endpoint.capabilities;
  offer.clientAuth = endpoint.clientAuth;
  return offer;
}

// Versions, protocol and ALPN must match exactly, but the hash name may differ in case, so
// "SHA-256" passes. Capabilities, localPort and clientAuth are not judged.
bool QUICNativeEndpointOffer::isValid() const {
  return schemaVersion == nativeSignalingSchemaVersion && protocolName == nativeSignalingProtocol &&
         protocolVersion == nativeSignalingProtocolVersion && alpn == alpnValue &&
         asciiLowercase(certificateHashAlgorithm) == certificateHashAlgorithmValue &&
         hasValidFingerprint(tlsFingerprint) && !host.empty() && port != 0;
}

// The initialiser is positional and must follow the field order of QUICDirectEndpoint. Without a
// localPort the advertised port serves as both: port 4433 alone gives 4433 twice.
QUICDirectEndpoint QUICNativeEndpointOffer::endpoint() const {
  return {host, port, tlsFingerprint, localPort.value_or(port), protocolName, capabilities, clientAuth};
}

QUICNativeCandidateEnvelope QUICNativeCandidateEnvelope::make(std::string tlsFingerprint,
                                                              std::span<const ICECandidate> candidates) {
  QUICNativeCandidateEnvelope envelope;
  envelope.tlsFingerprint = std::move(tlsFingerprint);
  for (const auto& candidate : candidates) {
    envelope.candidates.push_back(
        {candidate.ip, candidate.port, std::string(candidateKindText(candidate.type)), candidate.priority});
  }
  return envelope;
}

// An empty candidate list is valid, 64 entries pass and 65 fail. One bad candidate, with no
// address, port 0 or an unknown kind, rejects the whole envelope.
bool QUICNativeCandidateEnvelope::isValid() const {
  if (schemaVersion != nativeSignalingSchemaVersion || protocolName != nativeSignalingProtocol ||
      protocolVersion != nativeSignalingProtocolVersion || !hasValidFingerprint(tlsFingerprint) ||
      candidates.size() > maximumCandidates) {
    return false;
  }
  return std::ranges::all_of(candidates, [](const Candidate& candidate) {
    return !candidate.ip.empty() && candidate.port != 0 && parseCandidateKind(candidate.candidateType).has_value();
  });
}

// Nothing is skipped for an envelope that passed isValid(), since that check uses the same parser.
std::vector<ICECandidate> QUICNativeCandidateEnvelope::iceCandidates() const {
  std::vector<ICECandidate> out;
  for (const auto& candidate : candidates) {
    if (auto kind = parseCandidateKind(candidate.candidateType)) {
      out.push_back({candidate.ip, candidate.port, *kind, candidate.priority});
    }
  }
  return out;
}

std::optional<std::string> encodeQUICNativeEndpointOffer(const QUICNativeEndpointOffer& offer) {
  platform::Json json{{"schemaVersion", offer.schemaVersion},
                      {"protocol", offer.protocolName},
                      {"protocolVersion", offer.protocolVersion},
                      {"alpn", offer.alpn},
                      {"certificateHashAlgorithm", offer.certificateHashAlgorithm},
                      {"tlsFingerprint", offer.tlsFingerprint},
                      {"host", offer.host},
                      {"port", offer.port},
                      {"capabilities", offer.capabilities}};
  platform::putOptionalJsonMember(json, "localPort", offer.localPort);
  if (offer.clientAuth) json["clientAuth"] = quicDirectClientAuthJSON(*offer.clientAuth);
  return platform::dumpJson(json);
}

std::optional<QUICNativeEndpointOffer> decodeQUICNativeEndpointOffer(std::string_view payload) {
  return platform::decodeJsonText<QUICNativeEndpointOffer>(payload, readOffer);
}

std::optional<std::string> encodeQUICNativeCandidateEnvelope(const QUICNativeCandidateEnvelope& envelope) {
  auto candidates = platform::Json::array();
  for (const auto& candidate : envelope.candidates) {
    candidates.push_back({{"ip", candidate.ip},
                          {"port", candidate.port},
                          {"candidate_type", candidate.candidateType},
                          {"priority", candidate.priority}});
  }
  return platform::dumpJson(platform::Json{{"schemaVersion", envelope.schemaVersion},
                                           {"protocol", envelope.protocolName},
                                           {"protocolVersion", envelope.protocolVersion},
                                           {"tlsFingerprint", envelope.tlsFingerprint},
                                           {"candidates", std::move(candidates)}});
}

std::optional<QUICNativeCandidateEnvelope> decodeQUICNativeCandidateEnvelope(std::string_view payload) {
  return platform::decodeJsonText<QUICNativeCandidateEnvelope>(payload, readCandidateEnvelope);
}

// Rejects an invalid envelope before touching any state. A known fingerprint gets the new envelope
// but keeps its place in the arrival order: after A to H, a second A replaces A's candidates, yet
// a ninth fingerprint still pushes A out first.
bool QUICNativeOfferSelector::record(const QUICNativeCandidateEnvelope& envelope) {
  if (!envelope.isValid()) return false;
  std::string fingerprint = normalizedHexFingerprint(envelope.tlsFingerprint);
  if (!candidatesByFingerprint.contains(fingerprint)) fingerprintOrder.push_back(fingerprint);
  candidatesByFingerprint.insert_or_assign(std::move(fingerprint), envelope);
  // The order list and the map must hold the same keys, so an eviction removes the fingerprint
  // from both.
  while (fingerprintOrder.size() > maximumFingerprints) {
    candidatesByFingerprint.erase(fingerprintOrder.front());
    fingerprintOrder.erase(fingerprintOrder.begin());
  }
  return true;
}

// An invalid offer, an unknown fingerprint and an envelope without candidates give the same empty
// list. dialCandidates() can still dial the endpoint itself in that case.
std::vector<ICECandidate> QUICNativeOfferSelector::candidates(const QUICNativeEndpointOffer& offer) const {
  if (!offer.isValid()) return {};
  const auto it = candidatesByFingerprint.find(normalizedHexFingerprint(offer.tlsFingerprint));
  return it == candidatesByFingerprint.end() ? std::vector<ICECandidate>{} : it->second.iceCandidates();
}

std::vector<QUICDirectDialCandidate> dialCandidates(const QUICDirectEndpoint& endpoint,
                                                    std::span<const ICECandidate> candidates) {
  std::vector<ICECandidate> sorted(candidates.begin(), candidates.end());
  std::ranges::stable_sort(sorted, [](const ICECandidate& a, const ICECandidate& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    if (a.ip != b.ip) return a.ip < b.ip;
    return a.port < b.port;
  });

  std::vector<QUICDirectDialCandidate> out;
  std::unordered_set<std::string> seen;
  const auto add = [&](const std::string& host, std::uint16_t port) {
    if (host == "0.0.0.0" || port == 0) return false;
    // The port holds no colon, so the joined key stays unambiguous for IPv6 text too. Since the
    // list is sorted, the first of two equal addresses has the higher or equal priority and keeps
    // its place.
    if (!seen.insert(host + ":" + std::to_string(port)).second) return false;
    out.push_back({host, port});
    return true;
  };
  for (const auto& candidate : sorted) add(candidate.ip, candidate.port);
  // Added last: an endpoint already among the candidates keeps that earlier place, any other is
  // dialled after them.
  add(endpoint.host, endpoint.port);

  if (out.size() <= maximumDialCandidates) return out;
  // A plain cut could lose the endpoint. With 70 distinct candidates and the endpoint at index 70,
  // the first 64 stay and the endpoint becomes the 65th. An endpoint below index 65 survives the
  // plain cut, and an unusable one is not in the list.
  const auto own = std::ranges::find(out, QUICDirectDialCandidate{endpoint.host, endpoint.port});
  if (own == out.end() || std::size_t(own - out.begin()) < maximumDialCandidates) {
    out.resize(maximumDialCandidates);
    return out;
  }
  // Copied first, because the resize destroys the element it points to.
  QUICDirectDialCandidate kept = *own;
  out.resize(maximumDialCandidates - 1);
  out.push_back(std::move(kept));
  return out;
}

}  // namespace qel::transport
