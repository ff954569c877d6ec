/*
 * Turns candidates into JSON and back and assigns them their priorities. Encoding and decoding
 * share one table of kind texts, so what one writes the other can read. Decoding is all or
 * nothing: one bad element discards the whole list.
 */
#include "transport/hybrid/ice_candidate.hpp"

#include <algorithm>
#include <array>

#include "platform/data/json_object_reader.hpp"

namespace qel::transport {
namespace {

// Indexed by the enumerator's value in one direction and searched in the other, so the order must
// match CandidateKind.
constexpr std::array<std::string_view, 3> kindTexts{"host", "srflx", "upnp"};

}  // namespace

std::string_view candidateKindText(ICECandidate::CandidateKind kind) { return kindTexts.at(std::size_t(kind)); }

std::optional<ICECandidate::CandidateKind> parseCandidateKind(std::string_view text) {
  for (std::size_t i = 0; i < kindTexts.size(); ++i) {
    if (kindTexts[i] == text) return static_cast<ICECandidate::CandidateKind>(i);
  }
  return std::nullopt;
}

std::uint32_t iceCandidatePriority(ICECandidate::CandidateKind kind, std::size_t addressIndex) {
  switch (kind) {
    case ICECandidate::CandidateKind::host: {
      // The local preference is 16 bits wide: addresses past the 65536th
      // share the lowest host priority instead of wrapping into another kind.
      const auto index = std::uint32_t(std::min<std::size_t>(addressIndex, 0xFFFF));
      // One step of 256 lowers the 16-bit local preference and leaves the low byte at 255. Index 1
      // gives 0x7EFFFEFF and index 65535 gives 0x7E0000FF, still above the UPnP value 0x6EFFFFFF.
      return 0x7EFFFFFFu - 256u * index;
    }
    case ICECandidate::CandidateKind::upnp: return 0x6EFFFFFFu;
    case ICECandidate::CandidateKind::srflx: return 0x64FFFFFFu;
  }
  // Only a value outside the enumerators gets here; it receives the lowest of the three type
  // preferences.
  return 0x64FFFFFFu;
}

namespace {

platform::Json iceCandidateJSON(const ICECandidate& candidate) {
  return platform::Json{{"ip", candidate.ip},
                        {"port", candidate.port},
                        {"type", candidateKindText(candidate.type)},
                        {"priority", candidate.priority}};
}

platform::JsonResult<ICECandidate> readICECandidate(const platform::Json& value, std::string_view path) {
  ICECandidate candidate;
  std::string kind;
  platform::JsonObjectReader reader(value, path);
  reader.required("ip", platform::jsonString, candidate.ip);
  reader.required("port", platform::jsonInteger<std::uint16_t>, candidate.port);
  reader.required("type", platform::jsonString, kind);
  reader.required("priority", platform::jsonInteger<std::uint32_t>, candidate.priority);
  // The reader is asked once after the four reads; until this test passes, the fields may still
  // hold their defaults.
  if (auto status = reader.status(); !status) return std::unexpected(status.error());
  auto parsed = parseCandidateKind(kind);
  // The reader accepts any string as the type, so an unknown kind has to be refused separately.
  if (!parsed) return std::unexpected(platform::JsonError::typeMismatch(path, "a candidate kind"));
  candidate.type = *parsed;
  return candidate;
}

}  // namespace

std::optional<std::string> encodeICECandidatesJSON(std::span<const ICECandidate> candidates) {
  auto array = platform::Json::array();
  for (const auto& candidate : candidates) array.push_back(iceCandidateJSON(candidate));
  // The optional result passes on a failed dump, which is how text that is not UTF-8 reaches the
  // caller.
  return platform::dumpJson(array);
}

std::optional<std::vector<ICECandidate>> decodeICECandidatesJSON(std::string_view text) {
  auto json = platform::parseJson(text);
  if (!json) return std::nullopt;
  auto list = platform::readJsonArray(*json, "", readICECandidate);
  if (!list) return std::nullopt;
  return std::move(*list);
}

}  // namespace qel::transport
