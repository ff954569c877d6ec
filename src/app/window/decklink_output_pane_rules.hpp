// The DeckLink output pane without a window: its status table, the frame
// counters' line, the pickers' items and selections, and the texts and
// looks of its rows. The widgets only place what these return.
//
// Status table, first matching row wins ("signal" is the running signal's
// summary, or "Starting" while there is none yet):
//   no device                          "No device"    hint to refresh           off
//   test signal running                "Test signal"  "Sending the test signal." live
//   on, error naming the card          "On"           signal, newline, error    error
//   on, frames scheduled               "On"           signal                    live
//   on, nothing scheduled yet          "Waiting"      signal " · waiting for pictures"  off
//   off, error naming the card         "Error"        error                     error
//   off, automatic                     "Off"          follows the stream        off
//   off, fixed format                  "Off"          fixed format hint         off
// An error that names neither "DeckLink" nor "Blackmagic" belongs to
// something else and leaves the status alone.
//
// Threads: plain values, any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/player_published_state.hpp"
#include "app/window/colour_settings_rules.hpp"
#include "app/window/output_pane_status.hpp"
#include "capture/output_test_audio.hpp"
#include "capture/output_test_hdr.hpp"
#include "capture/output_test_pattern.hpp"
#include "ui/core/kit/text_modifiers.hpp"

namespace qel::app {

struct PlayerUiState;

inline constexpr int kDeckLinkPaneSpacing = 10;
// The pickers' "Automatic" entry.
inline constexpr std::int64_t kAutomaticTag = -1;

inline constexpr std::string_view kDeviceRowLabel = "Device";
inline constexpr std::string_view kNoDeviceText = "None connected";
inline constexpr std::string_view kOutputSwitchLabel = "Output";
inline constexpr std::string_view kAdvancedTitle = "Advanced";
inline constexpr std::string_view kFormatRowLabel = "Format";
inline constexpr std::string_view kPixelFormatRowLabel = "Pixel format";
inline constexpr std::string_view kConnectionRowLabel = "Connection";
inline constexpr std::string_view kOutputColourRowLabel = "Output colour space";
inline constexpr std::string_view kHDRMetadataLabel = "HDR metadata (HDMI)";
inline constexpr std::string_view kFramesRowLabel = "Frames";
inline constexpr std::string_view kRefreshDevicesTitle = "Refresh devices";
inline constexpr std::string_view kAutomaticLabel = "Automatic";
inline constexpr std::string_view kRGB10Label = "10-bit RGB 4:4:4 (SDI, SDR)";
inline constexpr std::string_view kRGBNote = "RGB needs 10-bit 4:4:4 SDR video and the LUT set to Preview only.";
inline constexpr std::string_view kSDROnlyNote = "This output is SDR only. HDR sources are converted to Rec.709.";
inline constexpr std::string_view kTestPatternRowLabel = "Test pattern";
inline constexpr std::string_view kTestAudioRowLabel = "Test audio";
inline constexpr std::string_view kTestHDRRowLabel = "Test HDR flag";
inline constexpr std::string_view kSendTestSignalLabel = "Send test signal";

OutputPaneStatus deckLinkOutputStatus(const PlayerUiState& state);

// scheduled " sent · " dropped " dropped · " late " late · " buffered " queued",
// every count in full.
std::string deckLinkFrameCounters(const OutputCounters& counters);

// The devices by name, each tagged with its index.
std::vector<TaggedMenuItem> deckLinkDeviceMenu(const std::vector<capture::QELDeckLinkDevice>& devices);
// "Automatic", a divider, the modes by name tagged with their index.
std::vector<TaggedMenuItem> deckLinkFormatMenu(const std::vector<capture::QELDisplayMode>& modes);
// "Automatic", a divider, the YUV formats, and 10-bit RGB only where the
// connection can carry it (SDI and optical SDI).
std::vector<TaggedMenuItem> deckLinkPixelFormatMenu(std::int64_t connection);
std::vector<TaggedMenuItem> deckLinkConnectionMenu(const std::vector<DeckLinkConnectionOption>& connections);

// The tags the two format pickers show: "Automatic" while automatic.
std::int64_t deckLinkFormatSelection(const PlayerUiState& state);
std::int64_t deckLinkPixelFormatSelection(const PlayerUiState& state);

// Which parts of the pane are there for this snapshot.
struct DeckLinkPaneLayout {
  bool hasDevices = false;
  bool showsOutputSwitch = false;
  bool showsFormatRows = false;
  bool showsRGBNote = false;
  bool showsConnectionRow = false;
  bool showsSDROnlyNote = false;
  bool showsFrames = false;
  bool showsTestSettings = false;
  bool showsTestCounters = false;
  // The HDR metadata switch: on only with support and the setting, usable
  // only with support.
  bool hdrSwitchOn = false;
  bool hdrSwitchEnabled = false;

  bool operator==(const DeckLinkPaneLayout&) const = default;
};
DeckLinkPaneLayout deckLinkPaneLayout(const PlayerUiState& state);

// The test signal's choices, in the order their menus list them.
std::span<const PickerOption<capture::OutputTestPattern>> outputTestPatternOptions();
std::span<const PickerOption<capture::OutputTestAudio>> outputTestAudioOptions();
std::span<const PickerOption<capture::OutputTestHDR>> outputTestHDROptions();

// "None connected": the caption role, legacy system 11 monospaced, tertiary.
ui::QELTextRoleModifier noDeviceRole();
// The counters: the caption role, legacy system 11 monospaced, secondary.
ui::QELTextRoleModifier frameCountersRole();
// Both notes: the caption role, the legacy caption font, secondary.
ui::QELTextRoleModifier deckLinkNoteRole();

}  // namespace qel::app
