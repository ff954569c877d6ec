// Which of the stage's editorial overlays are present and what they show,
// without any window toolkit: the call overlay (a remote screen share, the
// chat panel), the session review status bar and the live drawing overlay.
// All belong to editorial rooms only.
//
// Threads: any (plain values).
#pragma once

#include <optional>
#include <string>

#include "app/window/player_content_state.hpp"
#include "app/window/player_ui_state.hpp"
#include "platform/runtime/clocks.hpp"

namespace qel::app {

// The call overlay: an editorial room with conferencing enabled.
bool showsCallOverlay(const PlayerUiState& state);
// "<name> is sharing their screen", while a share takes the stage.
std::optional<std::string> screenShareCaption(const PlayerUiState& state);
// While the chat is on and the inspector closed.
bool showsChatLayer(const PlayerUiState& state, bool showSettings);
// Below the panel: 12, and 56 more over the session bar of a filling
// window.
double chatBottomPadding(bool fillsScreen);
// Above an overlay at the top of the stage: its own padding, below the
// window's header while the header shows, since the header is laid over the
// top of the picture (the inspector panel clears it the same way).
int topOverlayPadding(int padding, bool headerShown);
// The chat's current timecode: the live one on live video, none while a
// review frame is presented.
std::optional<std::string> chatTimecode(const PlayerUiState& state, platform::ContinuousClock::time_point now);

// A frame presented (its still shown or not), or a review error; the
// inspector closed.
bool showsReviewStatusBar(const PlayerUiState& state, bool showSettings);

struct DrawingOverlayModel {
  // The canvas is present whenever the overlay is.
  bool present = false;
  bool editable = false;
  // The toolbar is shown exactly while the canvas is editable.
  bool showsToolbar = false;
  bool canClear = false;
  bool operator==(const DrawingOverlayModel&) const = default;
};
DrawingOverlayModel drawingOverlay(const PlayerUiState& state, bool showDrawing);

// Screen-share layer.
inline constexpr std::string_view kScreenShareCaptionSuffix = " is sharing their screen";
inline constexpr double kScreenShareCaptionPointSize = 11;
inline constexpr int kScreenShareCaptionSpacing = 6;
inline constexpr int kScreenShareCaptionPaddingX = 12;
inline constexpr int kScreenShareCaptionPaddingY = 6;
inline constexpr double kScreenShareCaptionBackgroundOpacity = 0.70;
inline constexpr double kScreenShareBorderOpacity = 0.18;
inline constexpr int kScreenShareDotSize = 6;
inline constexpr int kScreenSharePadding = 16;
inline constexpr int kScreenShareExtraBottom = 60;
// Chat layer.
inline constexpr int kChatWidth = 280;
inline constexpr int kChatHeight = 400;
inline constexpr int kChatPadding = 12;
inline constexpr int kChatFilledScreenLift = 56;
inline constexpr double kOverlayCloseSeconds = 0.15;
// Review status bar.
inline constexpr int kReviewStatusBarTopPadding = 12;
inline constexpr int kReviewStatusBarSidePadding = 16;
// Drawing toolbar.
inline constexpr int kDrawingToolbarTopPadding = 12;
inline constexpr std::string_view kLiveDrawSpace = "liveDraw";

}  // namespace qel::app
