/*
 * Turns one snapshot of the player's state into what the DeckLink pane shows: a status, menu items
 * with tags, the tag each format picker has selected, and a set of visibility flags. The functions
 * only read what they are given, so they can be called in any order, but their results agree with
 * each other only when they come from the same snapshot. Tags tie the menu builders to the
 * selection functions: a position in a list, a format code, or the automatic tag.
 */
#include "app/window/decklink_output_pane_rules.hpp"

#include <array>

#include "app/window/player_ui_state.hpp"
#include "capture/decklink_pixel_format.hpp"
#include "ui/core/kit/qel_colors.hpp"

namespace qel::app {

namespace {

// The match is case-sensitive and looks anywhere in the text. A missing message gives false, and
// that is what lets deckLinkOutputStatus dereference errorMessage after a true result.
bool namesTheCard(const std::optional<std::string>& message) {
  return message &&
         (message->find("DeckLink") != std::string::npos || message->find("Blackmagic") != std::string::npos);
}

std::string signalText(const PlayerUiState& state) {
  return state.deckLinkSignalSummary.empty() ? std::string("Starting") : state.deckLinkSignalSummary;
}

// Index 0 is the first device; a negative index means none is selected. The index is not compared
// with the device list here.
bool hasSelectedDevice(const PlayerUiState& state) { return state.selectedDeckLinkDeviceIndex >= 0; }

// The divider's tag is 0, which is also the first mode's tag in deckLinkFormatMenu, so a reader
// must tell the divider by its last field and not by its tag.
std::vector<TaggedMenuItem> automaticThenDivider() {
  return {{std::string(kAutomaticLabel), kAutomaticTag, false}, {{}, 0, true}};
}

}  // namespace

OutputPaneStatus deckLinkOutputStatus(const PlayerUiState& state) {
  if (state.deckLinkOutputDevices.empty())
    return {"No device", "Connect a Blackmagic device, then Refresh devices under Advanced.", OutputStatusState::off};
  // Tested before the error rows, so a card error stays hidden while the test signal runs.
  if (state.isOutputTestActive) return {"Test signal", "Sending the test signal.", OutputStatusState::live};
  if (state.isDeckLinkOutputEnabled) {
    if (namesTheCard(state.errorMessage))
      return {"On", signalText(state) + "\n" + *state.errorMessage, OutputStatusState::error};
    // One scheduled frame is enough to leave "Waiting"; dropped and late counts play no part in
    // the status.
    if (state.deckLinkOutputStats.scheduled > 0) return {"On", signalText(state), OutputStatusState::live};
    return {"Waiting", signalText(state) + " \u00b7 waiting for pictures", OutputStatusState::off};
  }
  if (namesTheCard(state.errorMessage)) return {"Error", *state.errorMessage, OutputStatusState::error};
  if (state.deckLinkAutoConfig) return {"Off", "Follows the stream's format and colour.", OutputStatusState::off};
  return {"Off", "Fixed format. Set it under Advanced.", OutputStatusState::off};
}

std::string deckLinkFrameCounters(const OutputCounters& counters) {
  return std::to_string(counters.scheduled) + " sent \u00b7 " + std::to_string(counters.dropped) + " dropped \u00b7 " +
         std::to_string(counters.late) + " late \u00b7 " + std::to_string(counters.buffered) + " queued";
}

std::vector<TaggedMenuItem> deckLinkDeviceMenu(const std::vector<capture::QELDeckLinkDevice>& devices) {
  std::vector<TaggedMenuItem> items;
  // The tag is the position in the list passed in, so it only has meaning for that list: after a
  // device is added or removed, the same number may name another one. Two devices with the same
  // name still get different tags.
  for (std::size_t index = 0; index < devices.size(); ++index)
    items.push_back({devices[index].displayName(), static_cast<std::int64_t>(index), false});
  return items;
}

std::vector<TaggedMenuItem> deckLinkFormatMenu(const std::vector<capture::QELDisplayMode>& modes) {
  auto items = automaticThenDivider();
  // Mode tags start at 0 although two entries come first: the first mode is the menu's third row
  // with tag 0, so a row number cannot stand in for a tag.
  for (std::size_t index = 0; index < modes.size(); ++index)
    items.push_back({modes[index].name, static_cast<std::int64_t>(index), false});
  return items;
}

std::vector<TaggedMenuItem> deckLinkPixelFormatMenu(std::int64_t connection) {
  using capture::DeckLinkPixelFormat;
  auto items = automaticThenDivider();
  // Here the tag is the format code itself, not a position, which lets
  // deckLinkPixelFormatSelection return the selected code unchanged.
  for (const auto& [label, code] : DeckLinkPixelFormat::menuOptions) items.push_back({std::string(label), code, false});
  if (DeckLinkPixelFormat::allowsRGB10(connection))
    items.push_back({std::string(kRGB10Label), DeckLinkPixelFormat::rgb10, false});
  return items;
}

std::vector<TaggedMenuItem> deckLinkConnectionMenu(const std::vector<DeckLinkConnectionOption>& connections) {
  std::vector<TaggedMenuItem> items;
  for (const auto& connection : connections) items.push_back({connection.label, connection.value, false});
  return items;
}

// Automatic only masks the stored index. With index 3 stored, the picker shows -1 while automatic
// and 3 again once it is turned off.
std::int64_t deckLinkFormatSelection(const PlayerUiState& state) {
  return state.deckLinkAutoConfig ? kAutomaticTag : state.selectedDisplayModeIndex;
}

std::int64_t deckLinkPixelFormatSelection(const PlayerUiState& state) {
  return state.deckLinkAutoConfig ? kAutomaticTag : state.selectedPixelFormat;
}

// Later flags build on earlier ones: the RGB note and the connection row need the format rows,
// which in turn need a selected device with at least one display mode. Keep the assignments in
// this order.
DeckLinkPaneLayout deckLinkPaneLayout(const PlayerUiState& state) {
  DeckLinkPaneLayout layout;
  layout.hasDevices = !state.deckLinkOutputDevices.empty();
  layout.showsOutputSwitch = hasSelectedDevice(state);
  layout.showsFormatRows = hasSelectedDevice(state) && !state.deckLinkDisplayModes.empty();
  layout.showsRGBNote = layout.showsFormatRows && !state.deckLinkAutoConfig &&
                        state.selectedPixelFormat == capture::DeckLinkPixelFormat::rgb10;
  // With a single connection there is nothing to choose, so the row needs two or more.
  layout.showsConnectionRow = layout.showsFormatRows && state.deckLinkConnections.size() >= 2;
  layout.showsSDROnlyNote = state.deckLinkOutputIsSDROnly;
  layout.showsFrames = state.isDeckLinkOutputEnabled;
  layout.showsTestSettings = hasSelectedDevice(state);
  layout.showsTestCounters = layout.showsTestSettings && state.isOutputTestActive;
  // A stored HDR setting shows as off while support is missing, without being changed.
  layout.hdrSwitchOn = state.deckLinkSupportsHDRMetadata && state.deckLinkHDREnabled;
  layout.hdrSwitchEnabled = state.deckLinkSupportsHDRMetadata;
  return layout;
}

std::span<const PickerOption<capture::OutputTestPattern>> outputTestPatternOptions() {
  // Built on the first call and kept for the program's life, because the returned span does not
  // own its elements; a plain local array would leave it dangling. The size comes from
  // allOutputTestPatterns, so a pattern added there appears here by itself.
  static const auto options = [] {
    std::array<PickerOption<capture::OutputTestPattern>, capture::allOutputTestPatterns.size()> all{};
    for (std::size_t index = 0; index < all.size(); ++index)
      all[index] = {capture::allOutputTestPatterns[index], capture::title(capture::allOutputTestPatterns[index])};
    return all;
  }();
  return options;
}

// Unlike the patterns, these entries are written by hand: a new audio choice needs its own line
// and a larger array size.
std::span<const PickerOption<capture::OutputTestAudio>> outputTestAudioOptions() {
  // The menu's own words, not the wire's.
  static constexpr std::array<PickerOption<capture::OutputTestAudio>, 3> options{{
      {capture::OutputTestAudio::off, "Off"},
      {capture::OutputTestAudio::tone1k, "1 kHz tone"},
      {capture::OutputTestAudio::channelID, "Channel ID"},
  }};
  return options;
}

std::span<const PickerOption<capture::OutputTestHDR>> outputTestHDROptions() {
  static constexpr std::array<PickerOption<capture::OutputTestHDR>, 3> options{{
      {capture::OutputTestHDR::sdr, "SDR"},
      {capture::OutputTestHDR::pq, "HDR PQ"},
      {capture::OutputTestHDR::hlg, "HDR HLG"},
  }};
  return options;
}

ui::QELTextRoleModifier noDeviceRole() { return {ui::QELTextRole::caption, ui::monospacedFont(11), 0, false}; }
ui::QELTextRoleModifier frameCountersRole() { return {ui::QELTextRole::caption, ui::monospacedFont(11), 0, false}; }
// The desktop's caption style is 10 px.
ui::QELTextRoleModifier deckLinkNoteRole() { return {ui::QELTextRole::caption, ui::systemFont(10), 0, false}; }

}  // namespace qel::app
