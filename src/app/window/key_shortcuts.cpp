/*
 * Judges a key press in two stages: judgeKeyPress applies the checks that hold for the whole
 * window, then tableRow maps a single character to an action using the room's state. An outcome is
 * one of three kinds: an action that consumes the press, a press swallowed without an action, or a
 * press passed on. Nothing is carried out here, and the current time comes in with the window's
 * values.
 */
#include "app/window/key_shortcuts.hpp"

#include <cctype>

#include "app/window/player_content_rules.hpp"

namespace qel::app {

namespace {

ShortcutOutcome consume(ShortcutAction action, std::optional<double> animation = std::nullopt) {
  return {.action = action, .animationSeconds = animation, .consumed = true, .markerTimecode = std::nullopt};
}

// Swallowed without doing anything: the key belongs to editorial sessions.
ShortcutOutcome swallow() { return consume(ShortcutAction::none); }

ShortcutOutcome pass() { return {}; }

std::string lowerCased(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char can hold for non-ASCII bytes.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Drawing on the shared frame takes precedence over drawing on the live programme; when neither is
// possible the key is passed on, not swallowed.
ShortcutOutcome drawingKey(const PlayerUiState& state) {
  if (state.review.canDrawOnSharedFrame) return consume(ShortcutAction::toggleReviewDrawing);
  if (state.isShowingLiveProgramme && state.canPublishEditorialData) {
    return consume(ShortcutAction::toggleLiveDrawing, kShortcutAnimationSeconds);
  }
  return pass();
}

// An empty result means the key is not in the table, so judgeKeyPress goes on to its last Escape
// check. A row that returns pass() ends the judgement instead.
std::optional<ShortcutOutcome> tableRow(char key, const KeyPress& press, const PlayerUiState& state,
                                        const ShortcutWindow& window) {
  const bool editorial = isEditorialRoom(state);
  switch (key) {
    case 's': return consume(ShortcutAction::toggleStatistics, kShortcutAnimationSeconds);
    case 'w': return consume(ShortcutAction::toggleScopes, kShortcutAnimationSeconds);
    case ',': return consume(ShortcutAction::toggleInspector, kInspectorShortcutAnimationSeconds);
    case 'h': return consume(ShortcutAction::toggleInspector);
    case 'a': return consume(ShortcutAction::toggleAudioMeters, kShortcutAnimationSeconds);
    case 'f': return consume(ShortcutAction::toggleExpanded);
    case 'd': return editorial ? drawingKey(state) : pass();
    case 'c':
      return editorial && state.isConferencingAvailable ? consume(ShortcutAction::openChat) : pass();
    case 'p': return editorial ? consume(ShortcutAction::toggleParticipants, kShortcutAnimationSeconds) : swallow();
    case 'l': return editorial ? consume(ShortcutAction::nextLayout) : swallow();
    case 'v': return editorial && state.isConferencingEnabled ? consume(ShortcutAction::toggleCamera) : swallow();
    case 'e':
      return editorial && state.isConferencingEnabled ? consume(ShortcutAction::toggleScreenShare) : swallow();
    case 'm':
      // The text is lower-cased before the lookup, so "m" and "M" both arrive here and only the
      // Shift flag separates microphone from marker. A capital typed with Caps Lock alone still
      // sends a marker.
      if (press.shift) {
        return editorial && state.isConferencingEnabled ? consume(ShortcutAction::toggleMicrophone) : pass();
      }
      if (!editorial) return pass();
      {
        ShortcutOutcome marker = consume(ShortcutAction::sendMarker);
        // Read at the moment of the press and carried in the outcome, so a delay in sending does
        // not move the marker.
        marker.markerTimecode = state.liveTimecodeText(window.now);
        return marker;
      }
    default: return std::nullopt;
  }
}

}  // namespace

ShortcutOutcome judgeKeyPress(const KeyPress& press, const PlayerUiState& state, const ShortcutWindow& window) {
  if (!press.inHostWindow || press.textEntryFocused) return pass();
  // Must stay ahead of the modifier check, or Escape with Control held would no longer close the
  // inspector.
  if (press.isEscape && window.showSettings) return consume(ShortcutAction::closeInspector);
  if (press.control || press.alt || press.meta) return pass();
  // The size counts bytes, so empty text and characters encoded in several bytes skip the table.
  if (press.text.size() == 1) {
    if (auto row = tableRow(lowerCased(press.text)[0], press, state, window)) return *row;
  }
  // Escape gets here even when it types a control character, because the table has no row for one.
  if (press.isEscape && window.fillsScreen) return consume(ShortcutAction::leaveFilledScreen);
  return pass();
}

ChatSendRequest markerRequest(std::optional<std::string> timecode) {
  return {.text = "Marker", .timecode = std::move(timecode), .isMarker = true, .markerColor = "yellow",
          .parentId = std::nullopt};
}

// Four steps lead back to the starting mode; a value outside the enumeration restarts at
// verticalPanel.
PlayerLayoutMode nextLayoutMode(PlayerLayoutMode mode) {
  switch (mode) {
    case PlayerLayoutMode::verticalPanel: return PlayerLayoutMode::horizontalStrip;
    case PlayerLayoutMode::horizontalStrip: return PlayerLayoutMode::grid;
    case PlayerLayoutMode::grid: return PlayerLayoutMode::spotlight;
    case PlayerLayoutMode::spotlight: return PlayerLayoutMode::verticalPanel;
  }
  return PlayerLayoutMode::verticalPanel;
}

}  // namespace qel::app
