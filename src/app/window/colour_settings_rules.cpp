/*
 * Supplies the colour pickers with their options and translates between two switches and the one
 * profile behind them. The option tables last for the whole program, because callers receive spans
 * that point into them. viewerProfileSwitches() turns the profile into switch states, and the two
 * profileFor functions turn a moved switch back into a profile.
 */
#include "app/window/colour_settings_rules.hpp"

#include <array>

#include "ui/core/kit/qel_colors.hpp"

namespace qel::app {

namespace {

using media::PlayerColorSourceOverride;
using media::ViewerColorProfile;

// The order here is the order of the rows, and pickerIndex() returns a position in it: rec2020PQ
// is 3.
constexpr std::array<PickerOption<PlayerColorSourceOverride>, 5> kSourceOverrides{{
    {PlayerColorSourceOverride::auto_, "Auto"},
    {PlayerColorSourceOverride::rec709SDR, "Rec.709 SDR"},
    {PlayerColorSourceOverride::displayP3SDR, "Display P3 SDR"},
    {PlayerColorSourceOverride::rec2020PQ, "Rec.2020 PQ"},
    {PlayerColorSourceOverride::rec2020HLG, "Rec.2020 HLG"},
}};
constexpr std::array<PickerOption<color::InputDataLevels>, 3> kInputLevels{{
    {color::InputDataLevels::auto_, "Auto"},
    {color::InputDataLevels::video, "Video"},
    {color::InputDataLevels::full, "Full"},
}};

// The labels of the output enumerations are their raw values.
template <class Value, std::size_t N>
std::array<PickerOption<Value>, N> labelled(const std::array<Value, N>& values) {
  // A label is only a view, so the text rawValue() gives must outlast the table.
  std::array<PickerOption<Value>, N> options{};
  for (std::size_t index = 0; index < N; ++index) options[index] = {values[index], rawValue(values[index])};
  return options;
}

}  // namespace

std::span<const PickerOption<PlayerColorSourceOverride>> sourceOverrideOptions() { return kSourceOverrides; }
std::span<const PickerOption<color::InputDataLevels>> inputDataLevelOptions() { return kInputLevels; }
std::span<const PickerOption<PlayerOutputColorTarget>> outputColorTargetOptions() {
  // Static because the returned span points into it; a plain local would be gone before the caller
  // could read it.
  static const auto options = labelled(kAllPlayerOutputColorTargets);
  return options;
}
std::span<const PickerOption<PlayerLUTScope>> lutScopeOptions() {
  static const auto options = labelled(kAllPlayerLUTScopes);
  return options;
}

ViewerProfileSwitches viewerProfileSwitches(ViewerColorProfile profile) {
  switch (profile) {
    case ViewerColorProfile::displayProfile: return {true, false, true};
    // The values are the profile switch, the preview switch and whether the preview can be moved.
    // The preview builds on the display profile, so both switches are on here.
    case ViewerColorProfile::sRGBPreview: return {true, true, true};
    case ViewerColorProfile::displayNative: return {false, false, false};
  }
  // A value that matches no case gets the struct's defaults, which equal the displayProfile row.
  return {};
}

// Switching off from sRGBPreview also ends the preview, and switching on again gives
// displayProfile: the earlier preview is not remembered.
ViewerColorProfile profileForDisplayProfileSwitch(bool on) {
  return on ? ViewerColorProfile::displayProfile : ViewerColorProfile::displayNative;
}
// Switching the preview off goes back one step only, so the display profile switch stays on.
ViewerColorProfile profileForSRGBPreviewSwitch(bool on) {
  return on ? ViewerColorProfile::sRGBPreview : ViewerColorProfile::displayProfile;
}

std::optional<std::string> detectedInputRangeText(std::optional<core::SignalRange> detected) {
  if (!detected) return std::nullopt;
  return std::string("Detected ") + (*detected == core::SignalRange::full ? "Full" : "Video");
}

std::string activeLUTText(const std::optional<std::string>& name) { return name ? *name : std::string("None"); }

ui::QELTextRoleModifier activeLUTRole() { return {ui::QELTextRole::value, ui::monospacedFont(11), 0, false}; }
ui::QELTextRoleModifier clearLUTRole() { return {ui::QELTextRole::label, ui::monospacedFont(11), 0, true}; }
ui::QELInspectorColorModifier clearLUTColor() { return {ui::QELColors::textPrimary(), ui::QELColors::legacyDanger()}; }

}  // namespace qel::app
