// One row of the participant list, and the room's rating of a participant's
// connection with its wire texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/room/room_types.hpp"

namespace qel::conference {

enum class ParticipantConnectionQuality : std::uint8_t { excellent, good, poor, lost, unknown };

// "excellent", "good", "poor", "lost", "unknown".
std::string_view toWire(ParticipantConnectionQuality quality);
// Exactly one of the five texts (case-sensitive); nothing for anything else.
std::optional<ParticipantConnectionQuality> participantConnectionQualityFromWire(std::string_view text);
ParticipantConnectionQuality participantConnectionQualityFrom(platform::room::ConnectionQuality quality);

struct TrackedParticipant {
  std::string id;        // identity, else the room sid, else a fallback (see ParticipantTracker)
  std::string identity;  // the identity, else "You" (local) or "Unknown"
  std::string name;
  bool isSpeaking = false;
  bool isCameraEnabled = false;      // a published camera track that is not muted
  bool isMicrophoneEnabled = false;  // a published microphone track that is not muted
  bool isScreenSharing = false;      // a published screen-share track that is not muted
  bool isLocal = false;
  float audioLevel = 0;
  ParticipantConnectionQuality connectionQuality = ParticipantConnectionQuality::unknown;

  bool operator==(const TrackedParticipant&) const = default;
};

}  // namespace qel::conference
