// The main window's single-key shortcuts as one pure function: a key press
// and what the window knows at that moment in, the action, its animation
// and whether the press is consumed out. The key monitor only gathers the
// press and carries the outcome out.
//
// Order of judgement: another window passes; a focused text control passes;
// Escape closes an open inspector whatever the modifiers; Control, Alt and
// Meta pass; the press's text, lower-cased, is looked up whole in the table;
// last, Escape leaves a window that fills the screen, else passes.
//
// Threads: any (plain values).
#pragma once

#include <optional>
#include <string>

#include "app/base/player_layout_mode.hpp"
#include "app/window/player_ui_state.hpp"
#include "platform/runtime/clocks.hpp"

namespace qel::app {

struct KeyPress {
  // The press happened in the main window.
  bool inHostWindow = true;
  // A line or text edit (or any widget taking input methods) has the focus.
  bool textEntryFocused = false;
  bool isEscape = false;
  bool control = false;
  bool alt = false;
  bool meta = false;
  bool shift = false;
  // The characters the press types; Shift with a letter gives the capital.
  std::string text;
};

// What the window holds of its own at the press.
struct ShortcutWindow {
  bool showSettings = false;
  bool fillsScreen = false;
  // The moment of the press on the continuous clock: the marker reads the
  // timecode live at it.
  platform::ContinuousClock::time_point now{};
};

enum class ShortcutAction {
  none,
  closeInspector,
  leaveFilledScreen,
  toggleStatistics,
  toggleScopes,
  toggleInspector,
  toggleAudioMeters,
  toggleExpanded,
  toggleReviewDrawing,
  toggleLiveDrawing,
  openChat,
  toggleParticipants,
  nextLayout,
  toggleCamera,
  toggleScreenShare,
  toggleMicrophone,
  sendMarker,
};

inline constexpr double kShortcutAnimationSeconds = 0.15;
inline constexpr double kInspectorShortcutAnimationSeconds = 0.2;

struct ShortcutOutcome {
  ShortcutAction action = ShortcutAction::none;
  // The ease-out the change is made in; none for an immediate change.
  std::optional<double> animationSeconds;
  bool consumed = false;
  // For sendMarker: the timecode live at the press, none without one.
  std::optional<std::string> markerTimecode;

  bool operator==(const ShortcutOutcome&) const = default;
};

ShortcutOutcome judgeKeyPress(const KeyPress& press, const PlayerUiState& state, const ShortcutWindow& window);

// verticalPanel, horizontalStrip, grid, spotlight, and round again.
PlayerLayoutMode nextLayoutMode(PlayerLayoutMode mode);

// A message handed to the chat: its text, the timecode it is pinned to
// and its review fields.
struct ChatSendRequest {
  std::string text;
  std::optional<std::string> timecode;
  bool isMarker = false;
  std::optional<std::string> markerColor;
  std::optional<std::string> parentId;
  bool operator==(const ChatSendRequest&) const = default;
};

// The marker key's message: "Marker", yellow, no parent.
ChatSendRequest markerRequest(std::optional<std::string> timecode);

}  // namespace qel::app
