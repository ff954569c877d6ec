/*
 * Reads control packets into typed events and writes the mute request. Reading goes from the
 * cheapest test to the most specific: sender and local identity, JSON object, type, then role and
 * target. Any failed test yields none, with no reason given.
 */
#include "conference/editorial/editorial_control_wire_event.hpp"

#include <nlohmann/json.hpp>

#include "conference/editorial/editorial_text.hpp"

namespace qel::conference {

namespace {

constexpr std::size_t kMaximumControlIdentityUnits = 160;

}  // namespace

std::optional<EditorialControlWireEvent> EditorialControlWireEvent::read(
    std::span<const std::uint8_t> packet, const std::optional<AuthenticatedEditorialParticipant>& sender,
    std::optional<std::string_view> localIdentity) {
  if (!sender || !localIdentity) return std::nullopt;
  const auto object = decodeEditorialJSONObject(packet);
  if (!object) return std::nullopt;
  const auto* type = editorialString(*object, "type");
  if (!type) return std::nullopt;
  // Decided before the role test, so that any known sender may ask for a keyframe.
  if (*type == "keyframe-request") return EditorialControlWireEvent{KeyframeRequest{sender->identity}};
  if (*type != "mute-request" || !editorialRoleIsModerator(sender->attributes)) return std::nullopt;
  const auto* target = editorialString(*object, "targetIdentity");
  if (!target || !hasUtf16LengthIn(*target, 1, kMaximumControlIdentityUnits) || *target != *localIdentity) {
    return std::nullopt;
  }
  // The moderator's identity and name come from the room's sender record, so a packet that claims
  // other names changes nothing.
  return EditorialControlWireEvent{MuteRequest{*target, sender->identity, sender->name}};
}

std::optional<EditorialPacket> encodeEditorialMuteRequest(std::string_view targetIdentity) {
  if (!hasUtf16LengthIn(targetIdentity, 1, kMaximumControlIdentityUnits)) return std::nullopt;
  return encodeEditorialJSON(
      platform::Json{{"version", 1}, {"type", "mute-request"}, {"targetIdentity", std::string(targetIdentity)}},
      kEditorialMaximumPacketBytes);
}

}  // namespace qel::conference
