#include "app/window/stage_overlays.hpp"

#include "app/window/player_content_rules.hpp"
#include "ui/core/session/native_video_window_geometry.hpp"

namespace qel::app {

bool showsCallOverlay(const PlayerUiState& state) { return isEditorialRoom(state) && state.isConferencingEnabled; }

std::optional<std::string> screenShareCaption(const PlayerUiState& state) {
  if (!showsCallOverlay(state) || !state.activeScreenShare) return std::nullopt;
  return state.activeScreenShare->participant.name + std::string(kScreenShareCaptionSuffix);
}

bool showsChatLayer(const PlayerUiState& state, bool showSettings) {
  return showsCallOverlay(state) && state.showChat && !showSettings;
}

double chatBottomPadding(bool fillsScreen) { return kChatPadding + (fillsScreen ? kChatFilledScreenLift : 0); }

int topOverlayPadding(int padding, bool headerShown) {
  return padding + (headerShown ? static_cast<int>(ui::NativeVideoWindowGeometry::headerHeight) : 0);
}

std::optional<std::string> chatTimecode(const PlayerUiState& state, platform::ContinuousClock::time_point now) {
  if (state.review.isPresentingStill) return std::nullopt;
  return state.liveTimecodeText(now);
}

bool showsReviewStatusBar(const PlayerUiState& state, bool showSettings) {
  if (!isEditorialRoom(state) || showSettings) return false;
  return state.review.presentation.has_value() || state.review.errorMessage.has_value();
}

DrawingOverlayModel drawingOverlay(const PlayerUiState& state, bool showDrawing) {
  if (!state.isShowingLiveProgramme) return {};
  const bool editable = showDrawing && state.canPublishEditorialData;
  return {.present = true, .editable = editable, .showsToolbar = editable, .canClear = state.isAdmin};
}

}  // namespace qel::app
