/*
 * Decides what opening or closing one side of the inspector does to the other, and condenses the
 * player's state into the section headers' short texts. The presentation functions change nothing
 * themselves: they return the changes for the caller to apply.
 */
#include "app/window/inspector_sections.hpp"

#include <cmath>

namespace qel::app {

namespace {

// The largest double below 2^63 is the last one a 64-bit whole number holds.
constexpr double kWholeNumberLimit = 9223372036854775808.0;

std::int64_t wholeMilliseconds(double delayMs) {
  // The bounds differ on purpose: 2^63 does not fit a signed 64-bit number, while -2^63 does.
  // Casting a double outside that range is undefined, so the check must come before the cast.
  if (!std::isfinite(delayMs) || delayMs >= kWholeNumberLimit || delayMs < -kWholeNumberLimit) return 0;
  // Truncation goes towards zero: 12.9 gives 12 and -0.5 gives 0.
  return static_cast<std::int64_t>(std::trunc(delayMs));
}

}  // namespace

bool inspectorPresented(const PlayerUiState& state, const PlayerContentState& content) {
  return content.showSettings || state.showFrameNotes;
}

InspectorPresentationEffects writeInspectorPresented(bool presented) {
  if (presented) return {};
  return {.showSettings = false, .showFrameNotes = false};
}

// Turning off asks for nothing, which ends the chain: opening settings clears frame notes, and
// that change, passed to showFrameNotesChanged, returns no further effects.
InspectorPresentationEffects showSettingsChanged(bool showSettings) {
  if (!showSettings) return {};
  return {.showSettings = std::nullopt, .showFrameNotes = false, .closeGuides = true};
}

InspectorPresentationEffects showFrameNotesChanged(bool showFrameNotes) {
  if (!showFrameNotes) return {};
  return {.showSettings = false, .showFrameNotes = std::nullopt, .closeGuides = true};
}

std::string colourSummary(const PlayerUiState& state) { return state.streamHDRMode.value_or("Automatic"); }

std::string audioSummary(std::int64_t channels, double delayMs) {
  return std::to_string(channels) + " channels \u00B7 " + std::to_string(wholeMilliseconds(delayMs)) + " ms";
}

std::string scopesSummary(const PlayerUiState& state) { return state.scopes.enabled ? "On" : "Off"; }

bool showsPeopleSection(const PlayerUiState& state) {
  return state.roomType == core::SessionType::editorial && state.isConferencingAvailable;
}

std::string peopleSummary(const PlayerUiState& state) {
  return std::to_string(state.participants.size()) + " in the room";
}

std::string outputsSummary(const PlayerUiState& state) {
  std::string summary;
  if (state.isDeckLinkOutputEnabled || state.isOutputTestActive) summary = "Blackmagic";
  // The separator is added only after a first name, so NDI alone reads "NDI".
  if (state.isNDIOutputEnabled) summary += summary.empty() ? "NDI" : " \u00B7 NDI";
  return summary.empty() ? "Off" : summary;
}

bool showsStreamInfo(const PlayerUiState& state) { return state.isPlaying; }

std::string_view layoutModeLabel(PlayerLayoutMode mode) {
  switch (mode) {
    case PlayerLayoutMode::verticalPanel: return "Panel";
    case PlayerLayoutMode::horizontalStrip: return "Strip";
    case PlayerLayoutMode::grid: return "Grid";
    case PlayerLayoutMode::spotlight: return "PiP";
  }
  // Reached only by a value outside the enumeration.
  return "Panel";
}

}  // namespace qel::app
