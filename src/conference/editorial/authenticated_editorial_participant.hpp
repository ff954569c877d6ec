// The sender of an editorial packet as the room reports it: identity,
// display name and role. Receivers never take a sender from the packet
// itself; they build this value from the room's participant.
//
// Trust: "qel.role" decides who may ask others to mute, clear the drawing
// and answer history requests, and who receives keyframe requests. A
// participant that may update its own attributes could name itself owner,
// so its attribute is not taken: it reads as "participant".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/room/room_types.hpp"

namespace qel::platform::room {
class Participant;
}

namespace qel::conference {

inline constexpr std::string_view kEditorialRoleAttribute = "qel.role";
inline constexpr std::string_view kEditorialDefaultRole = "participant";

struct AuthenticatedEditorialParticipant {
  std::string identity;  // 1 to 160 UTF-16 units
  std::string name;      // trimmed display name, or the identity
  platform::room::ParticipantAttributes attributes;  // at most "qel.role"

  // None for an identity outside 1 to 160 UTF-16 units. A name that is
  // absent, blank or over 160 units after trimming becomes the identity.
  static std::optional<AuthenticatedEditorialParticipant> make(std::string identity,
                                                               std::optional<std::string_view> name,
                                                               platform::room::ParticipantAttributes attributes);

  // The participant as the room reports it; none without a valid identity.
  // Keeps "qel.role" only when the participant cannot set it itself.
  static std::optional<AuthenticatedEditorialParticipant> from(const platform::room::Participant& participant);

  // The lower-cased "qel.role", or "participant".
  std::string role() const;

  friend bool operator==(const AuthenticatedEditorialParticipant&, const AuthenticatedEditorialParticipant&) = default;
};

// The role of these attributes: "qel.role" lower-cased when that has 1 to 32
// UTF-16 units (not trimmed), else "participant".
std::string editorialRole(const platform::room::ParticipantAttributes& attributes);

// "owner" and "admin" (in any case) are moderators.
bool editorialRoleIsModerator(const platform::room::ParticipantAttributes& attributes);

}  // namespace qel::conference
