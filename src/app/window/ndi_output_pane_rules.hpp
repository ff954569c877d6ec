// The NDI output pane without a window: its status table, the data-level
// picker's options and shown choice, and the texts of its rows.
//
// Status table (the name as stored, untrimmed, between curly quotes):
//   no runtime, error text    "Unavailable"   the error text                      error
//   no runtime, no text       "Unavailable"   "The NDI runtime is not installed." off
//   on, 1 receiver            "1 receiver"    "Sending as “name” · 1 receiver"    live
//   on, n receivers (also 0)  "n receivers"   "Sending as “name” · n receivers"   live
//   off                       "Off"           "Sends as “name” on the local network."  off
//
// Threads: plain values, any thread.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "app/base/player_output_options.hpp"
#include "app/window/colour_settings_rules.hpp"
#include "app/window/output_pane_status.hpp"
#include "ui/core/kit/kit_font.hpp"

namespace qel::app {

struct PlayerUiState;

inline constexpr int kNdiPaneSpacing = 10;
inline constexpr std::string_view kCheckAgainTitle = "Check again";
inline constexpr std::string_view kSourceNameRowLabel = "Source name";
inline constexpr std::string_view kSourceNamePlaceholder = "QEL Player";
inline constexpr std::string_view kSourceNameLockedHelp = "Turn NDI output off to rename the source.";
inline constexpr std::string_view kDataLevelsRowLabel = "Output data levels";
inline constexpr std::string_view kDataLevelsHelp =
    "Automatic uses video levels. Full requires an SDR receiver that reads the QEL range tag.";
// The source name field: 130 by 24 inside 8 of padding either side.
inline constexpr int kSourceNameFieldWidth = 130;
inline constexpr int kSourceNameFieldHeight = 24;
inline constexpr int kSourceNameFieldPadding = 8;
inline constexpr ui::KitFont kSourceNameFont = ui::monospacedFont(10, ui::FontWeight::medium);

OutputPaneStatus ndiOutputStatus(const PlayerUiState& state);

// Automatic and Video, then Full only while the outputs carry SDR.
std::vector<PickerOption<PlayerOutputDataLevels>> ndiOutputDataLevelOptions(bool outputIsSDR);
// A stored Full reads as Automatic while the outputs do not carry SDR; the
// stored value stays until the viewer chooses another.
PlayerOutputDataLevels ndiShownDataLevels(PlayerOutputDataLevels stored, bool outputIsSDR);

}  // namespace qel::app
