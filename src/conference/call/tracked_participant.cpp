/*
 * Converts connection ratings between the room library's enum, this program's own enum and its
 * wire texts. The spellings live in toWire alone: the reverse lookup runs each listed rating
 * through it and compares, so the two directions cannot drift apart.
 */
#include "conference/call/tracked_participant.hpp"

#include <array>

namespace qel::conference {

namespace {

// A rating left out of this list would still be written by toWire but could not be read back, so a
// new enumerator belongs in both places.
constexpr std::array<ParticipantConnectionQuality, 5> allParticipantConnectionQualities{
    ParticipantConnectionQuality::excellent, ParticipantConnectionQuality::good, ParticipantConnectionQuality::poor,
    ParticipantConnectionQuality::lost, ParticipantConnectionQuality::unknown};

}  // namespace

std::string_view toWire(ParticipantConnectionQuality quality) {
  switch (quality) {
    case ParticipantConnectionQuality::excellent: return "excellent";
    case ParticipantConnectionQuality::good: return "good";
    case ParticipantConnectionQuality::poor: return "poor";
    case ParticipantConnectionQuality::lost: return "lost";
    case ParticipantConnectionQuality::unknown: return "unknown";
  }
  // Reached by a value outside the enumerators, such as a cast integer.
  return "unknown";
}

std::optional<ParticipantConnectionQuality> participantConnectionQualityFromWire(std::string_view text) {
  for (const auto quality : allParticipantConnectionQualities) {
    if (toWire(quality) == text) return quality;
  }
  return std::nullopt;
}

ParticipantConnectionQuality participantConnectionQualityFrom(platform::room::ConnectionQuality quality) {
  using platform::room::ConnectionQuality;
  switch (quality) {
    case ConnectionQuality::excellent: return ParticipantConnectionQuality::excellent;
    case ConnectionQuality::good: return ParticipantConnectionQuality::good;
    case ConnectionQuality::poor: return ParticipantConnectionQuality::poor;
    case ConnectionQuality::lost: return ParticipantConnectionQuality::lost;
    // Leaves the switch to share the final return with any value not listed.
    case ConnectionQuality::unknown: break;
  }
  return ParticipantConnectionQuality::unknown;
}

}  // namespace qel::conference
