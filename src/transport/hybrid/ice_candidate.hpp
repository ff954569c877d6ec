// One reachable address of this machine or of a peer: the record the ICE
// agent gathers, the host advertises and the viewer races.
//
// Priorities follow the ICE layout: type preference in the top byte, a
// 16-bit local preference below it, 255 in the low byte.
//
// Thread note: plain values and pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::transport {

struct ICECandidate {
  enum class CandidateKind : std::uint8_t { host, srflx, upnp };

  std::string ip;  // numeric IPv4 or IPv6, no zone suffix
  std::uint16_t port = 0;
  CandidateKind type = CandidateKind::host;
  std::uint32_t priority = 0;

  friend bool operator==(const ICECandidate&, const ICECandidate&) = default;
};

std::string_view candidateKindText(ICECandidate::CandidateKind kind);
std::optional<ICECandidate::CandidateKind> parseCandidateKind(std::string_view text);

// The priority the program gives a candidate: for a host candidate, the
// index of its address in the machine's list (only the first 65536 get
// distinct priorities); the index is ignored for the other kinds.
std::uint32_t iceCandidatePriority(ICECandidate::CandidateKind kind, std::size_t addressIndex = 0);

// The JSON form: "ip", "port", "type", "priority"; other keys are ignored.
// Nothing when an address is not UTF-8 text.
std::optional<std::string> encodeICECandidatesJSON(std::span<const ICECandidate> candidates);
// Nothing unless the bytes are one JSON array whose every element decodes.
std::optional<std::vector<ICECandidate>> decodeICECandidatesJSON(std::string_view text);

}  // namespace qel::transport
