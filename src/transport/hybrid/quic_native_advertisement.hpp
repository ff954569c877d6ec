// The host's native advertisement of its direct QUIC server: an endpoint
// offer and a candidate envelope, matched by certificate fingerprint; the
// selector that keeps the latest envelope per fingerprint; and the dial list
// the viewer races.
//
// Offers carry the single-use credential: nothing here logs them.
//
// Thread note: plain values and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/direct/quic_direct_client_auth.hpp"
#include "transport/hybrid/ice_candidate.hpp"
#include "transport/p2p/p2p_signaling_messages.hpp"

namespace qel::transport {

struct QUICNativeEndpointOffer {
  static constexpr std::string_view alpnValue = "qel-p2p";
  static constexpr std::string_view certificateHashAlgorithmValue = "sha-256";

  std::int64_t schemaVersion = nativeSignalingSchemaVersion;
  std::string protocolName{nativeSignalingProtocol};  // JSON "protocol"
  std::int64_t protocolVersion = nativeSignalingProtocolVersion;
  std::string alpn{alpnValue};
  std::string certificateHashAlgorithm{certificateHashAlgorithmValue};
  std::string tlsFingerprint;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::uint16_t> localPort;
  std::vector<std::string> capabilities;
  std::optional<QUICDirectClientAuth> clientAuth;

  // The offer of a host's direct endpoint.
  static QUICNativeEndpointOffer from(const QUICDirectEndpoint& endpoint);

  bool isValid() const;
  QUICDirectEndpoint endpoint() const;

  friend bool operator==(const QUICNativeEndpointOffer&, const QUICNativeEndpointOffer&) = default;
};

struct QUICNativeCandidateEnvelope {
  static constexpr std::size_t maximumCandidates = 64;

  struct Candidate {
    std::string ip;
    std::uint16_t port = 0;
    std::string candidateType;  // JSON "candidate_type": "host", "srflx" or "upnp"
    std::uint32_t priority = 0;

    friend bool operator==(const Candidate&, const Candidate&) = default;
  };

  std::int64_t schemaVersion = nativeSignalingSchemaVersion;
  std::string protocolName{nativeSignalingProtocol};
  std::int64_t protocolVersion = nativeSignalingProtocolVersion;
  std::string tlsFingerprint;
  std::vector<Candidate> candidates;

  static QUICNativeCandidateEnvelope make(std::string tlsFingerprint, std::span<const ICECandidate> candidates);

  bool isValid() const;
  // The candidates of a known kind, in order; others are skipped.
  std::vector<ICECandidate> iceCandidates() const;

  friend bool operator==(const QUICNativeCandidateEnvelope&, const QUICNativeCandidateEnvelope&) = default;
};

std::optional<std::string> encodeQUICNativeEndpointOffer(const QUICNativeEndpointOffer& offer);
std::optional<QUICNativeEndpointOffer> decodeQUICNativeEndpointOffer(std::string_view payload);
std::optional<std::string> encodeQUICNativeCandidateEnvelope(const QUICNativeCandidateEnvelope& envelope);
std::optional<QUICNativeCandidateEnvelope> decodeQUICNativeCandidateEnvelope(std::string_view payload);

// The latest valid candidate envelope of each of the eight most recently
// first-seen fingerprints.
struct QUICNativeOfferSelector {
  static constexpr std::size_t maximumFingerprints = 8;

  std::map<std::string, QUICNativeCandidateEnvelope> candidatesByFingerprint;  // normalised fingerprint
  std::vector<std::string> fingerprintOrder;                                   // first arrival, oldest first

  bool record(const QUICNativeCandidateEnvelope& envelope);
  // The candidates advertised with the offer's fingerprint, or none.
  std::vector<ICECandidate> candidates(const QUICNativeEndpointOffer& offer) const;
};

inline constexpr std::size_t maximumDialCandidates = 65;

// Highest priority first, without duplicates or unusable addresses, at most
// 65, keeping the endpoint's own address whenever it is usable.
std::vector<QUICDirectDialCandidate> dialCandidates(const QUICDirectEndpoint& endpoint,
                                                    std::span<const ICECandidate> candidates);

}  // namespace qel::transport
