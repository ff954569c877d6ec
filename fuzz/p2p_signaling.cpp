// The direct path's and the signalling's decoders of peer bytes. The first
// byte chooses the decoder, the rest is its input:
//   0  authentication preface and acknowledgement, through the host's policy
//   1  endpoint and credential JSON
//   2  a signalling envelope, parsed strictly and admitted by a bound gate
//   3  the signalling payloads
//   4  a JSON list of ICE candidates
//   5  a dial list built from an endpoint and candidates
// Whatever reads must write back and read again as the same value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "platform/data/byte_reader.hpp"
#include "transport/direct/quic_direct_auth_wire.hpp"
#include "transport/direct/quic_direct_client_auth.hpp"
#include "transport/direct/quic_direct_client_auth_gate.hpp"
#include "transport/direct/quic_direct_server_auth_policy.hpp"
#include "transport/hybrid/ice_candidate.hpp"
#include "transport/hybrid/quic_native_advertisement.hpp"
#include "transport/p2p/p2p_signaling_messages.hpp"
#include "transport/p2p/p2p_signaling_session_gate.hpp"

using namespace qel;
using namespace qel::transport;

namespace {

constexpr std::uint64_t nowMs = 1'700'000'000'000;

QUICDirectClientAuth fuzzCredential() {
  ClientAuthSecret secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = std::uint8_t(i);
  return {1, *platform::Uuid::parse("6f1c2a9e-0b7d-4c55-9a3e-1d2f3b4c5d6e"), encodeClientAuthSecret(secret),
          nowMs + 300'000};
}

void authWire(std::span<const std::uint8_t> bytes) {
  const platform::Uuid group = fuzzCredential().connectionId;
  auto policy = QUICDirectServerAuthPolicy::make(fuzzCredential(), nowMs, 1'000);
  fuzz::require(policy.admitGroup(group).has_value() && policy.reserveAuthenticationStream(group).has_value());
  const auto before = policy.credentialConsumed;
  const auto proved = policy.verifyClientAuthPreface(bytes, group, nowMs, 1'000);
  // Only the credential's own preface proves it; a failure changes nothing.
  const auto own = QUICDirectAuthWire::encodeClientAuthPreface(fuzzCredential());
  fuzz::require(proved.has_value() == std::ranges::equal(bytes, *own));
  fuzz::require(policy.credentialConsumed == (before || proved.has_value()));
  if (auto preface = QUICDirectAuthWire::decodeClientAuthPreface(bytes)) {
    fuzz::require(bytes.size() == QUICDirectAuthWire::prefaceLength && preface->secret.size() == 32);
  }

  QUICDirectClientAuthGate gate(group);
  fuzz::require(gate.beginWaitingForAcknowledgement());
  const bool accepted = gate.acceptAcknowledgement(bytes);
  fuzz::require(accepted == std::ranges::equal(bytes, QUICDirectAuthWire::encodeClientAuthAcknowledgement(group)));
  fuzz::require(!gate.acceptAcknowledgement(bytes));
}

void endpointJSON(std::string_view text) {
  if (auto endpoint = decodeQUICDirectEndpointJSON(text)) {
    const auto again = encodeQUICDirectEndpointJSON(*endpoint);
    fuzz::require(again && decodeQUICDirectEndpointJSON(*again) == endpoint);
  }
  if (auto auth = decodeQUICDirectClientAuthJSON(text)) {
    const auto again = encodeQUICDirectClientAuthJSON(*auth);
    fuzz::require(again && decodeQUICDirectClientAuthJSON(*again) == auth);
    if (auto secret = decodeClientAuthSecret(auth->secret)) fuzz::require(encodeClientAuthSecret(*secret) == auth->secret);
  }
}

void envelope(std::string_view bytes) {
  // One gate for the whole run, so its replay memory fills and evicts.
  static P2PSignalingSessionGate gate = [] {
    P2PSignalingSessionGate bound;
    bound.bind("host-1", std::nullopt, false);
    return bound;
  }();
  const auto parsed = P2PSignalingEnvelope::parseCanonical(bytes);
  if (parsed) fuzz::require(canonicalEnvelopeJSON(*parsed).value() == bytes);
  const std::uint64_t now = parsed ? parsed->timestamp : nowMs;
  const auto admitted = gate.admitSignalingEnvelope(bytes, "host-1", "Streamer", "viewer-1", false, now);
  if (admitted) {
    fuzz::require(parsed && admitted->envelope == *parsed);
    if (bytes.size() % 3 == 0) gate.rollback(*admitted);
  }
  fuzz::require(gate.replayKeys().size() == gate.replaySet().size() &&
                gate.replayKeys().size() <= P2PSignalingSessionGate::replayMemory);
  for (const auto& key : gate.replayKeys()) fuzz::require(gate.replaySet().contains(key));
}

template <class T, class Decode, class Encode>
void roundTrip(std::string_view text, Decode decode, Encode encode) {
  if (std::optional<T> value = decode(text)) {
    const auto again = encode(*value);
    fuzz::require(again && decode(*again) == value);
  }
}

void payloads(std::string_view text) {
  roundTrip<QUICNativeEndpointOffer>(text, decodeQUICNativeEndpointOffer, encodeQUICNativeEndpointOffer);
  roundTrip<QUICNativeCandidateEnvelope>(text, decodeQUICNativeCandidateEnvelope, encodeQUICNativeCandidateEnvelope);
  roundTrip<QUICNativeProbeEnvelope>(text, decodeQUICNativeProbeEnvelope, encodeQUICNativeProbeEnvelope);
  roundTrip<LANProbePayload>(text, decodeLANProbePayload, encodeLANProbePayload);
  roundTrip<BrowserProbePayload>(text, decodeBrowserProbePayload, encodeBrowserProbePayload);
  if (auto candidates = decodeQUICNativeCandidateEnvelope(text)) {
    QUICNativeOfferSelector selector;
    fuzz::require(selector.record(*candidates) == candidates->isValid());
    fuzz::require(candidates->iceCandidates().size() <= candidates->candidates.size());
  }
}

void candidateList(std::string_view text) {
  roundTrip<std::vector<ICECandidate>>(
      text, decodeICECandidatesJSON, [](const std::vector<ICECandidate>& list) { return encodeICECandidatesJSON(list); });
}

// Records of u8 address index, u16 port, u32 priority; the first is the
// endpoint's (its priority unused). A small address table makes duplicates.
void dialList(std::span<const std::uint8_t> bytes) {
  static const std::string addresses[] = {"0.0.0.0", "10.0.0.1", "10.0.0.2", "192.0.2.1", "::1", ""};
  platform::ByteReader reader(bytes);
  std::optional<QUICDirectEndpoint> endpoint;
  std::vector<ICECandidate> candidates;
  while (candidates.size() < 200) {
    const auto index = reader.readU8();
    const auto port = reader.readU16();
    const auto priority = reader.readU32();
    if (!index || !port || !priority) break;
    const std::string ip = *index < 6 ? addresses[*index] : "10.1." + std::to_string(*index) + ".1";
    if (!endpoint) {
      endpoint = QUICDirectEndpoint{ip, *port, "", *port, "", {}, std::nullopt};
    } else {
      candidates.push_back({ip, *port, ICECandidate::CandidateKind::host, *priority});
    }
  }
  if (!endpoint) return;
  const auto list = dialCandidates(*endpoint, candidates);
  fuzz::require(list.size() <= maximumDialCandidates);
  std::set<std::pair<std::string, std::uint16_t>> seen;
  for (const auto& dial : list) {
    fuzz::require(seen.insert({dial.host, dial.port}).second);
    fuzz::require(dial.host != "0.0.0.0" && dial.port != 0);
  }
  if (endpoint->host != "0.0.0.0" && endpoint->port != 0) {
    fuzz::require(seen.contains({endpoint->host, endpoint->port}));
  }
}

}  // namespace

QEL_FUZZ_TARGET(p2p_signaling, data, size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::string_view text = fuzz::asText(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: authWire(rest); break;
    case 1: endpointJSON(text); break;
    case 2: envelope(text); break;
    case 3: payloads(text); break;
    case 4: candidateList(text); break;
    default: dialList(rest); break;
  }
  return 0;
}
