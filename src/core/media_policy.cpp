/*
 * Derives the standard limits of a room type from the bitrate table, judges whether a policy
 * agrees with them, and applies a policy to a network path and a picture size. standard() is the
 * reference: both checks rebuild it from the policy's own roomType and compare field by field. The
 * path state that applying() records travels through JSON with the limits but is ignored by the
 * checks.
 */
#include "core/media_policy.hpp"
#include "platform/data/json_object_reader.hpp"
#include "platform/data/wire_enum_json.hpp"

#include <algorithm>
#include <cmath>

namespace qel::core {

namespace {

// The codes media_policy_bitrate_ceiling takes through its C interface. Room and transport codes
// share the values 1 and 2, so swapped arguments still compile and can return the wrong ceiling.
constexpr std::int32_t kEditorialCode = 1;
constexpr std::int32_t kColourCode = 2;
constexpr std::int32_t kPeerToPeerCode = 1;
constexpr std::int32_t kRelayCode = 2;

constexpr std::int32_t roomTypeCode(SessionType type) {
  // Every type other than colour gets the editorial code, so a session type added later would take
  // the editorial ceilings until it is handled here.
  return type == SessionType::colour ? kColourCode : kEditorialCode;
}

// A tightened ceiling: present, positive and not above the standard's.
bool withinStandard(std::int64_t ceiling, std::int64_t standardCeiling) {
  return ceiling >= 1 && ceiling <= standardCeiling;
}

// Clears the lowest bit but never goes below 2, the smallest even size.
std::int64_t evenAtLeastTwo(std::int64_t value) {
  // 853 becomes 852; 1 becomes 0 and is then raised to 2.
  const std::int64_t even = value & ~std::int64_t{1};
  return even < 2 ? 2 : even;
}

}  // namespace

extern "C" std::uint32_t media_policy_bitrate_ceiling(std::int32_t room_type, std::int32_t transport) {
  switch (room_type) {
    case kEditorialCode: return 25'000'000;
    // Only the exact peer-to-peer code earns the higher figure; any other transport code falls to
    // the relay's.
    case kColourCode: return transport == kPeerToPeerCode ? 400'000'000 : 100'000'000;
    default: return 0;
  }
}

MediaPolicy MediaPolicy::standard(SessionType roomType) {
  const std::int32_t room = roomTypeCode(roomType);
  std::optional<std::int64_t> quicP2P;
  // An editorial room keeps this absent even though the table would answer 25'000'000 for the
  // peer-to-peer code. matchesStandard() relies on the absence to refuse an editorial policy that
  // carries a direct ceiling.
  if (roomType == SessionType::colour) quicP2P = media_policy_bitrate_ceiling(room, kPeerToPeerCode);
  return MediaPolicy{
      .version = 1,
      .roomType = roomType,
      .maxBitDepth = 10,
      .allowedChromaSubsampling = {ChromaSubsampling::yuv420, ChromaSubsampling::yuv422, ChromaSubsampling::yuv444},
      .bitrateCeilings = {.quicP2P = quicP2P, .quicRelay = media_policy_bitrate_ceiling(room, kRelayCode)},
      .activeTransport = std::nullopt,
      .relayFanoutActive = std::nullopt,
      .effectiveMaxBitrate = std::nullopt,
      .maxHeight = std::nullopt,
  };
}

bool MediaPolicy::isStandard() const {
  const MediaPolicy standardPolicy = standard(roomType);
  // The subsamplings are compared as an ordered list, so the same three in another order do not
  // count as standard. Comparing whole policies with == would not do here, because it would
  // include the sender's path state.
  return version == standardPolicy.version && maxBitDepth == standardPolicy.maxBitDepth &&
         allowedChromaSubsampling == standardPolicy.allowedChromaSubsampling &&
         bitrateCeilings.quicP2P == standardPolicy.bitrateCeilings.quicP2P &&
         bitrateCeilings.quicRelay == standardPolicy.bitrateCeilings.quicRelay && !maxHeight;
}

bool MediaPolicy::matchesStandard() const {
  if (isStandard()) return true;

  // A room may tighten the standard, but only together with a height cap:
  // lower ceilings alone would starve a full-size picture.
  const MediaPolicy standardPolicy = standard(roomType);
  // These three cannot be tightened: a maxBitDepth of 8 is refused even with a height cap.
  if (version != standardPolicy.version || maxBitDepth != standardPolicy.maxBitDepth ||
      allowedChromaSubsampling != standardPolicy.allowedChromaSubsampling) {
    return false;
  }
  // The plain standard has already returned true above, so from here on a usable cap is mandatory.
  if (!maxHeight || *maxHeight < 1) return false;
  // A ceiling equal to the standard's passes, so a height cap alone is enough. For a colour room,
  // 50'000'000 passes while 0 and 120'000'000 fail.
  if (!withinStandard(bitrateCeilings.quicRelay, standardPolicy.bitrateCeilings.quicRelay)) return false;

  const auto& p2p = bitrateCeilings.quicP2P;
  const auto& standardP2P = standardPolicy.bitrateCeilings.quicP2P;
  // Presence must agree in both directions. A colour policy without a direct ceiling is refused,
  // not read as a tighter one, and a direct ceiling needs a standard one to be measured against.
  if (!p2p) return !standardP2P;
  return standardP2P && withinStandard(*p2p, *standardP2P);
}

std::int64_t MediaPolicy::bitrateCeiling(std::optional<Transport> transport, bool fanoutActive) const {
  // A path that is not known yet counts as the relay.
  if (fanoutActive || !transport || *transport == Transport::quicRelay) return bitrateCeilings.quicRelay;
  return bitrateCeilings.quicP2P.value_or(bitrateCeilings.quicRelay);
}

MediaPolicy MediaPolicy::applying(std::optional<Transport> transport, bool fanoutActive) const {
  MediaPolicy copy = *this;
  copy.activeTransport = transport;
  copy.relayFanoutActive = fanoutActive;
  // Computed from bitrateCeilings, not from an earlier effectiveMaxBitrate, so applying a new path
  // to an already applied policy can raise the figure again.
  copy.effectiveMaxBitrate = bitrateCeiling(transport, fanoutActive);
  return copy;
}

MediaPolicy::Dimensions MediaPolicy::constrainedDimensions(std::int64_t width, std::int64_t height) const {
  // A picture within the cap keeps its size even when that is odd. Past this line height is at
  // least 2, so the division below cannot be by zero.
  if (!maxHeight || *maxHeight < 1 || *maxHeight >= height || width < 1) return {width, height};

  // The exact quotient is below `width` because maxHeight < height; only the
  // double rounding of very large inputs can push it past `width` (or past
  // the int64 range), and such a result is held at `width`.
  const double scaled =
      std::round(static_cast<double>(width) * static_cast<double>(*maxHeight) / static_cast<double>(height));
  constexpr double twoTo63 = 9223372036854775808.0;
  std::int64_t w = width;
  // The comparison comes before the cast because converting a double outside the int64 range is
  // undefined behaviour. In that case w stays at the source width.
  if (scaled < twoTo63) w = std::min(static_cast<std::int64_t>(scaled), width);

  // 1920x1080 with a cap of 480 scales to 853.33, rounds to 853 and becomes 852x480.
  return {evenAtLeastTwo(w), evenAtLeastTwo(*maxHeight)};
}

platform::Json MediaPolicy::BitrateCeilings::toJson() const {
  platform::Json json = platform::Json::object();
  if (quicP2P) json["quicP2P"] = *quicP2P;
  json["quicRelay"] = quicRelay;
  return json;
}

platform::JsonResult<MediaPolicy::BitrateCeilings> MediaPolicy::BitrateCeilings::fromJson(const platform::Json& value,
                                                                                          std::string_view path) {
  BitrateCeilings ceilings;
  platform::JsonObjectReader reader(value, path);
  reader.optional("quicP2P", platform::jsonInteger<std::int64_t>, ceilings.quicP2P);
  reader.required("quicRelay", platform::jsonInteger<std::int64_t>, ceilings.quicRelay);
  return reader.finish(ceilings);
}

platform::Json MediaPolicy::toJson() const {
  platform::Json chroma = platform::Json::array();
  // The list order is kept, which isStandard() on the receiving side depends on.
  for (ChromaSubsampling c : allowedChromaSubsampling) chroma.push_back(platform::toJson(c));

  platform::Json json{
      {"version", version},
      {"roomType", platform::toJson(roomType)},
      {"maxBitDepth", maxBitDepth},
      {"allowedChromaSubsampling", std::move(chroma)},
      {"bitrateCeilings", bitrateCeilings.toJson()},
  };
  if (activeTransport) json["activeTransport"] = platform::toJson(*activeTransport);
  if (relayFanoutActive) json["relayFanoutActive"] = *relayFanoutActive;
  if (effectiveMaxBitrate) json["effectiveMaxBitrate"] = *effectiveMaxBitrate;
  if (maxHeight) json["maxHeight"] = *maxHeight;
  return json;
}

platform::JsonResult<MediaPolicy> MediaPolicy::fromJson(const platform::Json& value, std::string_view path) {
  using namespace platform;
  MediaPolicy policy;
  JsonObjectReader reader(value, path);
  reader.required("version", jsonInteger<std::int64_t>, policy.version);
  reader.required("roomType", jsonWireEnum<SessionType>, policy.roomType);
  reader.required("maxBitDepth", jsonInteger<std::int64_t>, policy.maxBitDepth);
  reader.required("allowedChromaSubsampling", jsonArrayOf(jsonWireEnum<ChromaSubsampling>),
                  policy.allowedChromaSubsampling);
  // The path is handed on so that an error inside the ceilings can be reported with its place in
  // the document.
  reader.required(
      "bitrateCeilings", [](const Json& v, std::string_view p) { return BitrateCeilings::fromJson(v, p); },
      policy.bitrateCeilings);
  reader.optional("activeTransport", jsonWireEnum<Transport>, policy.activeTransport);
  reader.optional("relayFanoutActive", jsonBool, policy.relayFanoutActive);
  reader.optional("effectiveMaxBitrate", jsonInteger<std::int64_t>, policy.effectiveMaxBitrate);
  reader.optional("maxHeight", jsonInteger<std::int64_t>, policy.maxHeight);
  // Reading settles shape and types only; whether the limits are acceptable is for
  // matchesStandard() to decide.
  return reader.finish(std::move(policy));
}

}  // namespace qel::core
