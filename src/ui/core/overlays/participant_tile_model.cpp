/*
 * Derives everything a tile shows from one input value, keeping no state between calls. The name
 * is settled first because the button labels are built from it, and the sizes come from
 * participantTileMetrics.
 */
#include "ui/core/overlays/participant_tile_model.hpp"

namespace qel::ui {

ParticipantTileMetrics participantTileMetrics(bool compact, bool touch) {
  ParticipantTileMetrics m;
  // The regular form is the struct's default values; compact overrides only the ones that differ,
  // so a size not listed here is shared by both forms.
  if (compact) {
    m.cornerPadding = 4;
    m.placeholderSymbolSize = 16;
    m.showsCameraOffText = false;
    m.nameBarHorizontalPadding = 6;
    m.nameBarVerticalPadding = 3;
    m.nameFont = monospacedFont(9, FontWeight::semibold);
    m.youTagFont = monospacedFont(7, FontWeight::bold);
    m.speakingDotSize = 5;
    m.badgeFont = systemFont(9, FontWeight::medium);
    m.buttonFaceSide = 18;
    m.buttonSymbolFont = systemFont(9, FontWeight::semibold);
  }
  // Must follow the compact block, which may change the face: the hit side is 44 under touch,
  // otherwise 18 compact or 22 regular.
  m.buttonHitSide = touch ? kParticipantTileTouchHitSide : m.buttonFaceSide;
  return m;
}

std::string participantDisplayName(const conference::TrackedParticipant& participant) {
  return participant.name.empty() ? participant.identity : participant.name;
}

ParticipantTileModel participantTileModel(const ParticipantTileInput& input) {
  const auto& p = input.participant;
  ParticipantTileModel model;
  model.displayName = participantDisplayName(p);
  // A track alone is not enough: with the camera off the placeholder shows.
  model.showsPicture = input.hasTrack && p.isCameraEnabled;
  model.mirrored = p.isLocal;
  model.showsYouTag = p.isLocal;
  model.showsSpeakingDot = p.isSpeaking;
  if (p.isScreenSharing) model.badges.push_back({"Sharing screen", true});
  if (!p.isMicrophoneEnabled) model.badges.push_back({"Mic off", false});
  // The row can show with no button in it, since each button has its own conditions below.
  model.showsButtonRow = input.isHovering || input.isPinned || input.touch;
  if (input.hasOnTogglePin) {
    model.pinButton = input.isPinned
                          ? ParticipantTileButton{"pin.fill", srgbWhite(1), srgbBlack(1), "Unpin " + model.displayName}
                          : ParticipantTileButton{"pin", srgbBlack(0.6), srgbWhite(1), "Pin " + model.displayName};
  }
  // Only a moderator asks, only others, and only those who can still be heard.
  if (input.isAdmin && !p.isLocal && p.isMicrophoneEnabled && input.hasOnMute) {
    model.muteButton =
        ParticipantTileButton{"speaker.slash.fill", srgbBlack(0.7), srgbWhite(1), "Mute " + model.displayName};
  }
  model.border = input.isPinned ? ParticipantTileBorder{srgbWhite(1), 1.5} : ParticipantTileBorder{srgbWhite(0.1), 0.5};
  model.metrics = participantTileMetrics(input.compact, input.touch);
  return model;
}

}  // namespace qel::ui
