// Requests about the call on "editorial/control": a keyframe request to the
// sending application, and a moderator asking the local participant to
// mute. The sender is the room's report of the participant; only a
// moderator's mute request naming the local identity is read.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "conference/editorial/authenticated_editorial_participant.hpp"
#include "conference/editorial/editorial_json.hpp"

namespace qel::conference {

inline constexpr std::string_view kEditorialControlTopic = "editorial/control";

struct EditorialControlWireEvent {
  struct MuteRequest {
    std::string targetIdentity;  // always the local participant
    std::string moderatorIdentity;
    std::string moderatorName;
    friend bool operator==(const MuteRequest&, const MuteRequest&) = default;
  };
  struct KeyframeRequest {
    std::string requesterIdentity;
    friend bool operator==(const KeyframeRequest&, const KeyframeRequest&) = default;
  };

  std::variant<MuteRequest, KeyframeRequest> value;

  // None without a sender or a local identity, for a packet that is no JSON
  // object of at most 15360 bytes, and for a mute request that does not come
  // from a moderator or does not name exactly the local identity. A keyframe
  // request needs no role.
  static std::optional<EditorialControlWireEvent> read(std::span<const std::uint8_t> packet,
                                                       const std::optional<AuthenticatedEditorialParticipant>& sender,
                                                       std::optional<std::string_view> localIdentity);

  friend bool operator==(const EditorialControlWireEvent&, const EditorialControlWireEvent&) = default;
};

// {"version": 1, "type": "mute-request", "targetIdentity": target}; none for
// a target outside 1 to 160 UTF-16 units.
std::optional<EditorialPacket> encodeEditorialMuteRequest(std::string_view targetIdentity);

}  // namespace qel::conference
