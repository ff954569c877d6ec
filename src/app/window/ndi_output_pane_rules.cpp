/*
 * Turns the NDI part of a player state snapshot into display values: a status of summary, detail
 * and state, and the entries and shown choice of the data-level picker. The functions keep no
 * state. The two data-level functions test the same SDR condition, so Full is neither offered nor
 * shown without SDR.
 */
#include "app/window/ndi_output_pane_rules.hpp"

#include <string>

#include "app/window/player_ui_state.hpp"

namespace qel::app {

namespace {

std::string quoted(const std::string& name) { return "\u201c" + name + "\u201d"; }

std::string receiversText(std::int32_t count) {
  if (count == 1) return "1 receiver";
  return std::to_string(count) + " receivers";
}

}  // namespace

OutputPaneStatus ndiOutputStatus(const PlayerUiState& state) {
  // A missing runtime outranks the enabled flag, so an output that is switched on still reads as
  // unavailable.
  if (!state.ndiRuntimeAvailable) {
    if (state.ndiRuntimeError) return {"Unavailable", *state.ndiRuntimeError, OutputStatusState::error};
    return {"Unavailable", "The NDI runtime is not installed.", OutputStatusState::off};
  }
  const std::string& name = state.ndiOutputName.text;
  if (state.isNDIOutputEnabled) {
    std::string summary = receiversText(state.ndiConnectionCount);
    // Built before the return moves summary away, because the detail repeats its text.
    std::string detail = "Sending as " + quoted(name) + " \u00b7 " + summary;
    return {std::move(summary), std::move(detail), OutputStatusState::live};
  }
  return {"Off", "Sends as " + quoted(name) + " on the local network.", OutputStatusState::off};
}

std::vector<PickerOption<PlayerOutputDataLevels>> ndiOutputDataLevelOptions(bool outputIsSDR) {
  std::vector<PickerOption<PlayerOutputDataLevels>> options;
  for (const auto levels : kAllPlayerOutputDataLevels)
    if (levels != PlayerOutputDataLevels::full || outputIsSDR) options.push_back({levels, rawValue(levels)});
  return options;
}

PlayerOutputDataLevels ndiShownDataLevels(PlayerOutputDataLevels stored, bool outputIsSDR) {
  if (stored == PlayerOutputDataLevels::full && !outputIsSDR) return PlayerOutputDataLevels::automatic;
  return stored;
}

}  // namespace qel::app
