// The colour settings of the inspector: the picker options (one per case, in
// declaration order, labelled as the window shows them), the viewer
// switches as two views of the one three-valued profile, the detected input
// range line, and the look-up-table section's texts.
//
// Viewer profile table:
//   profile          "Use display colour profile"   "sRGB preview"
//   displayProfile   on                             off, enabled
//   sRGBPreview      on                             on, enabled
//   displayNative    off                            off, disabled
//
// Threads: plain values, any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/base/player_output_options.hpp"
#include "color/video_color_signal.hpp"
#include "core/codec_vocabulary.hpp"
#include "media/player_color_source_override.hpp"
#include "media/viewer_color_profile.hpp"
#include "ui/core/kit/text_modifiers.hpp"

namespace qel::app {

// A picker is 140 wide, its options centred in that width.
inline constexpr int kMenuPickerWidth = 140;
inline constexpr int kSourceColourSpacing = 8;
inline constexpr int kInputLevelsSpacing = 4;
inline constexpr int kLUTSectionSpacing = 10;
inline constexpr double kDisabledLUTSwitchOpacity = 0.55;

template <class Value>
struct PickerOption {
  Value value;
  std::string_view label;
};

std::span<const PickerOption<media::PlayerColorSourceOverride>> sourceOverrideOptions();
std::span<const PickerOption<color::InputDataLevels>> inputDataLevelOptions();
std::span<const PickerOption<PlayerOutputColorTarget>> outputColorTargetOptions();
std::span<const PickerOption<PlayerLUTScope>> lutScopeOptions();

// Where `value` stands in `options`; the first when it is not there.
template <class Value>
int pickerIndex(std::span<const PickerOption<Value>> options, Value value) {
  for (std::size_t index = 0; index < options.size(); ++index)
    if (options[index].value == value) return static_cast<int>(index);
  return 0;
}

inline constexpr std::string_view kUseDisplayProfileLabel = "Use display colour profile";
inline constexpr std::string_view kUseDisplayProfileHelp = "Use the current screen profile and gamma 2.4 for Rec.709.";
inline constexpr std::string_view kSRGBPreviewLabel = "sRGB preview";
inline constexpr std::string_view kSRGBPreviewHelp = "Use the sRGB curve for Rec.709 preview.";

struct ViewerProfileSwitches {
  bool useDisplayProfile = true;
  bool sRGBPreview = false;
  bool sRGBPreviewEnabled = true;
  bool operator==(const ViewerProfileSwitches&) const = default;
};
ViewerProfileSwitches viewerProfileSwitches(media::ViewerColorProfile profile);
// The profile a switch sets when it is moved to `on`.
media::ViewerColorProfile profileForDisplayProfileSwitch(bool on);
media::ViewerColorProfile profileForSRGBPreviewSwitch(bool on);

// "Detected Video" or "Detected Full"; none while no range was detected.
std::optional<std::string> detectedInputRangeText(std::optional<core::SignalRange> detected);

// The look-up-table section.
inline constexpr std::string_view kLUTSwitchLabel = "LUT";
inline constexpr std::string_view kActiveLUTLabel = "Active LUT";
inline constexpr std::string_view kLUTScopeLabel = "LUT scope";
inline constexpr std::string_view kLoadLUTTitle = "Load LUT\u2026";
inline constexpr std::string_view kClearLUTTitle = "Clear LUT";
// The name, or "None" when there is none at the moment it is drawn.
std::string activeLUTText(const std::optional<std::string>& name);
// The name's look: the value role, legacy system 11 monospaced, secondary.
ui::QELTextRoleModifier activeLUTRole();
// "Clear LUT": the label role, legacy system 11 monospaced (upper case in
// the legacy look only); white in the angular look, the legacy danger red
// in the legacy look.
ui::QELTextRoleModifier clearLUTRole();
ui::QELInspectorColorModifier clearLUTColor();

}  // namespace qel::app
