// The session toolbar's contents for one snapshot: which controls it shows
// and each one's title, selection, help text and accessible value. The
// keyboard letters in the help texts are the window's key monitor's; the
// toolbar only names them.
//
// Order: the call controls (microphone, camera), Meters, Scopes, Share,
// Draw, Guides, then the frame-notes group ("Return to session", the
// frame-notes button).
#pragma once

#include <optional>
#include <string>

#include "app/window/player_content_state.hpp"
#include "app/window/player_ui_state.hpp"

namespace qel::app {

struct ToolbarTextButton {
  std::string title;
  bool selected = false;
  std::string help;
  // "On" or "Off" where the button reports one.
  std::optional<std::string> accessibilityValue;
  bool operator==(const ToolbarTextButton&) const = default;
};

struct ToolbarIconButton {
  std::string title;  // also its help text and accessible name
  std::string symbol;
  bool off = false;
  bool operator==(const ToolbarIconButton&) const = default;
};

struct SessionToolbarModel {
  // Only while conferencing is enabled.
  std::optional<ToolbarIconButton> microphone;
  std::optional<ToolbarIconButton> camera;
  ToolbarTextButton meters;
  ToolbarTextButton scopes;
  std::optional<ToolbarTextButton> share;
  std::optional<ToolbarTextButton> draw;
  ToolbarTextButton guides;
  // The frame-notes group: only in an editorial room with conferencing
  // available; "Return to session" only while a saved note is viewed.
  std::optional<ToolbarTextButton> returnToSession;
  std::optional<ToolbarTextButton> frameNotes;
};

SessionToolbarModel sessionToolbar(const PlayerUiState& state, const PlayerContentState& content);

// The call controls sit this much closer to the next button.
inline constexpr int kCallControlsTrailingPull = 8;
inline constexpr int kCallControlsSpacing = 4;

}  // namespace qel::app
