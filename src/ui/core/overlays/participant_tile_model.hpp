// What a participant's video tile shows, worked out without the toolkit:
// ui/overlays/participant_video_tile.hpp draws it.
//
// The tile keeps no model of its own: every value below follows from the
// participant, whether a camera track exists, the owner's flags (compact,
// pinned, admin, which callbacks it gave), the look's touch switch and the
// tile's one piece of state, whether the pointer is over it. Sizes are in
// device-independent pixels and come in a compact and a regular form.
//
// The display name and every label made from it are peer data: the widget
// draws them as plain text on one line, cut at the end.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "conference/call/tracked_participant.hpp"
#include "ui/core/kit/kit_font.hpp"
#include "ui/core/kit/srgb_color.hpp"

namespace qel::ui {

inline constexpr double kParticipantTileAspect = 16.0 / 9.0;
// The button row fades in and out with hovering over this long, easing out.
inline constexpr double kParticipantTileHoverSeconds = 0.12;
inline constexpr double kParticipantTileTouchHitSide = 44;

struct ParticipantTileInput {
  conference::TrackedParticipant participant;
  bool hasTrack = false;
  bool compact = false;
  bool isPinned = false;
  bool isAdmin = false;
  bool hasOnMute = false;
  bool hasOnTogglePin = false;
  bool touch = false;
  bool isHovering = false;
};

struct ParticipantTileBadge {
  std::string label;  // "Sharing screen", "Mic off"
  bool active = false;

  bool operator==(const ParticipantTileBadge&) const = default;
};

struct ParticipantTileButton {
  std::string symbol;
  SrgbColor face;
  SrgbColor symbolColor;
  std::string accessibilityLabel;

  bool operator==(const ParticipantTileButton&) const = default;
};

struct ParticipantTileBorder {
  SrgbColor color;
  double width = 0;

  bool operator==(const ParticipantTileBorder&) const = default;
};

// The sizes of one of the two forms.
struct ParticipantTileMetrics {
  double cornerPadding = 6;  // around the badge column and the button row
  // Placeholder.
  double placeholderSpacing = 6;
  double placeholderSymbolSize = 22;
  bool showsCameraOffText = true;
  KitFont cameraOffFont = monospacedFont(9);
  double cameraOffTracking = 0.5;
  // Name bar.
  double nameBarSpacing = 6;
  double nameBarHorizontalPadding = 8;
  double nameBarVerticalPadding = 5;
  KitFont nameFont = monospacedFont(10, FontWeight::semibold);
  KitFont youTagFont = monospacedFont(8, FontWeight::bold);
  double youTagHorizontalPadding = 3;
  double youTagVerticalPadding = 1;
  double nameBarMinimumGap = 2;
  double speakingDotSize = 6;
  // Badges.
  double badgeSpacing = 3;     // between badges
  double badgeDotSpacing = 4;  // between a badge's dot and its label
  double badgeDotSize = 5;
  KitFont badgeFont = systemFont(10, FontWeight::medium);
  double badgeShadowRadius = 1;
  // Buttons.
  double buttonSpacing = 4;
  double buttonFaceSide = 22;
  KitFont buttonSymbolFont = systemFont(11, FontWeight::semibold);
  double buttonHitSide = 22;  // kParticipantTileTouchHitSide under touch

  bool operator==(const ParticipantTileMetrics&) const = default;
};

struct ParticipantTileModel {
  std::string displayName;
  bool showsPicture = false;  // else the placeholder
  bool mirrored = false;
  bool showsYouTag = false;
  bool showsSpeakingDot = false;
  std::vector<ParticipantTileBadge> badges;  // top to bottom
  bool showsButtonRow = false;
  std::optional<ParticipantTileButton> pinButton;
  std::optional<ParticipantTileButton> muteButton;
  ParticipantTileBorder border;
  ParticipantTileMetrics metrics;

  bool operator==(const ParticipantTileModel&) const = default;
};

inline constexpr const char* kParticipantTileYouTag = "YOU";
inline constexpr const char* kParticipantTileCameraOff = "Camera off";
inline constexpr const char* kParticipantTileSpeaking = "Speaking";
inline constexpr const char* kParticipantTilePlaceholderSymbol = "video.slash.fill";

// The tile's layers.
inline constexpr SrgbColor kParticipantTileBackgroundTop = srgbGrey(0.08);
inline constexpr SrgbColor kParticipantTileBackgroundBottom = srgbBlack(1);
inline constexpr SrgbColor kParticipantTilePlaceholderTop = srgbGrey(0.1, 0.5);
inline constexpr SrgbColor kParticipantTilePlaceholderBottom = srgbBlack(0.6);
inline constexpr SrgbColor kParticipantTilePlaceholderSymbolColor = srgbWhite(0.22);
inline constexpr SrgbColor kParticipantTileCameraOffColor = srgbWhite(0.28);
inline constexpr SrgbColor kParticipantTileNameBarTop = srgbBlack(0);
inline constexpr SrgbColor kParticipantTileNameBarBottom = srgbBlack(0.75);

ParticipantTileMetrics participantTileMetrics(bool compact, bool touch);

// The name the tile shows: the participant's name, or its identity when the
// name is empty.
std::string participantDisplayName(const conference::TrackedParticipant& participant);

ParticipantTileModel participantTileModel(const ParticipantTileInput& input);

}  // namespace qel::ui
