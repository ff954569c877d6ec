// The inspector beside the picture: when it is presented, which sections it
// lists and the one-line summary each shows in its header.
//
// Presentation. Settings (the window's `showSettings`) and frame notes (the
// view model's `showFrameNotes`) share the panel and never show together:
// it is presented while either is on; closing it clears both; opening one
// closes the other and the guides menu. The rules return what to change so
// that the window applies it and posts the view model's part as an intent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/player_layout_mode.hpp"
#include "app/window/player_content_state.hpp"
#include "app/window/player_ui_state.hpp"

namespace qel::app {

// What a change of the presentation asks for; unset members stay as they are.
struct InspectorPresentationEffects {
  std::optional<bool> showSettings;
  std::optional<bool> showFrameNotes;
  bool closeGuides = false;
  bool operator==(const InspectorPresentationEffects&) const = default;
};

bool inspectorPresented(const PlayerUiState& state, const PlayerContentState& content);
// The layout's write: false clears both, true changes nothing.
InspectorPresentationEffects writeInspectorPresented(bool presented);
InspectorPresentationEffects showSettingsChanged(bool showSettings);
InspectorPresentationEffects showFrameNotesChanged(bool showFrameNotes);

// Section titles, which are also their identifiers.
namespace InspectorSection {
inline constexpr std::string_view connection = "Connection";
inline constexpr std::string_view colour = "Colour";
inline constexpr std::string_view audio = "Audio";
inline constexpr std::string_view scopes = "Scopes";
inline constexpr std::string_view advanced = "Advanced";
inline constexpr std::string_view people = "People";
inline constexpr std::string_view outputs = "Outputs";
inline constexpr std::string_view updates = "Updates";
}  // namespace InspectorSection

// The view model's HDR mode text, or "Automatic".
std::string colourSummary(const PlayerUiState& state);
// "N channels · M ms": the delay's fraction dropped; a delay that is not
// finite or beyond a 64-bit whole number reads as 0. Always "channels".
std::string audioSummary(std::int64_t channels, double delayMs);
std::string scopesSummary(const PlayerUiState& state);
// Only in an editorial room with conferencing available.
bool showsPeopleSection(const PlayerUiState& state);
std::string peopleSummary(const PlayerUiState& state);
// "Blackmagic" (DeckLink output or the output test), "NDI", joined by " · ";
// "Off" when neither runs.
std::string outputsSummary(const PlayerUiState& state);
// The stream-information block, only while pictures play.
bool showsStreamInfo(const PlayerUiState& state);

inline constexpr std::array<PlayerLayoutMode, 4> kPlayerLayoutModes{
    PlayerLayoutMode::verticalPanel, PlayerLayoutMode::horizontalStrip, PlayerLayoutMode::grid,
    PlayerLayoutMode::spotlight};
std::string_view layoutModeLabel(PlayerLayoutMode mode);

}  // namespace qel::app
