// The output panes' rules without a window: both status tables row by row,
// the frame counters at the top of their range, the pickers' items and
// selections, which parts of the DeckLink pane show, and the NDI data
// levels as the view model's output colour decides them.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "app/player_view_model.hpp"
#include "app/support/manual_player_runtime.hpp"
#include "app/window/decklink_output_pane_rules.hpp"
#include "app/window/ndi_output_pane_rules.hpp"
#include "app/window/player_ui_state.hpp"
#include "capture/decklink_pixel_format.hpp"
#include "platform/decklink/simulated/simulated_deck_link.hpp"

namespace qel::app {
namespace {

using capture::DeckLinkPixelFormat;
using S = OutputStatusState;

// Registers one simulated card per name and returns the devices in the same order, so a device's
// position in the result equals its name's position in the argument. The cards are added to the
// simulator passed in, so repeated calls on one simulator keep adding to it, while each call
// returns just its own devices.
std::vector<capture::QELDeckLinkDevice> devicesNamed(platform::decklink::SimulatedDeckLink& cards,
                                                     const std::vector<std::string>& names) {
  std::vector<capture::QELDeckLinkDevice> devices;
  for (const auto& name : names) {
    platform::decklink::SimulatedDeviceDescription description;
    description.displayName = name;
    devices.emplace_back(cards.device(cards.addDevice(description)));
  }
  return devices;
}

// Several rows meet more than one condition at once, which is what pins the order of the checks: a
// missing device beats the test signal, the test signal beats the running output, and an error
// that names the card beats a running count of frames. Reordering the checks in the rule breaks
// one of these rows even if each check is still right by itself.
TEST(DeckLinkOutputStatusTest, EachRowOfTheTableFirstMatchWins) {
  platform::decklink::SimulatedDeckLink cards;
  const auto oneDevice = devicesNamed(cards, {"Card"});
  struct Case {
    const char* name;
    std::function<void(PlayerUiState&)> set;
    OutputPaneStatus expected;
  };
  // Serves both as a helper inside other setters and as the whole setter of the row where nothing
  // has been scheduled and no signal is known.
  const auto on = [](PlayerUiState& s) { s.isDeckLinkOutputEnabled = true; };
  const std::vector<Case> cases{
      {"no device, even with the test on and an error",
       [](PlayerUiState& s) {
         // Undoes the device the loop puts in before calling the setter. The selected index stays
         // at 0, so the empty list alone has to decide the row.
         s.deckLinkOutputDevices.clear();
         s.isOutputTestActive = true;
         s.errorMessage = "DeckLink output is already running";
       },
       {"No device", "Connect a Blackmagic device, then Refresh devices under Advanced.", S::off}},
      {"test signal over a running output",
       [&](PlayerUiState& s) {
         // With no signal summary and nothing scheduled, this state would read "Waiting" if the
         // test flag were off. The flag alone turns it into a live status with its own text.
         on(s);
         s.isOutputTestActive = true;
       },
       {"Test signal", "Sending the test signal.", S::live}},
      {"on, error naming the card",
       [&](PlayerUiState& s) {
         on(s);
         s.deckLinkSignalSummary = "1920x1080@25 fps";
         // Nine scheduled frames would make the row live, yet the error wins. The message says
         // Blackmagic and not DeckLink, so either word has to count as naming the card. The detail
         // keeps the signal on its first line and puts the error on the second.
         s.deckLinkOutputStats.scheduled = 9;
         s.errorMessage = "Stream is now 3840x2160@25 fps. Blackmagic output is set to 1920x1080@25 fps.";
       },
       {"On", "1920x1080@25 fps\nStream is now 3840x2160@25 fps. Blackmagic output is set to 1920x1080@25 fps.",
        S::error}},
      {"on, error naming the card before any signal",
       [&](PlayerUiState& s) {
         on(s);
         // The signal summary is still empty, so "Starting" takes its place on the first line of
         // the detail.
         s.errorMessage = "The DeckLink output queue is full";
       },
       {"On", "Starting\nThe DeckLink output queue is full", S::error}},
      {"on and scheduling",
       [&](PlayerUiState& s) {
         on(s);
         s.deckLinkSignalSummary = "1920x1080@50 fps";
         // One scheduled frame is enough to move the status from "Waiting" to "On".
         s.deckLinkOutputStats.scheduled = 1;
       },
       {"On", "1920x1080@50 fps", S::live}},
      {"on, nothing scheduled, an unrelated error",
       [&](PlayerUiState& s) {
         on(s);
         s.deckLinkSignalSummary = "1920x1080@50 fps";
         // This text does not name the card, so it neither changes the status nor shows up in the
         // detail. The scheduled count is left at its default, which keeps the row waiting.
         s.errorMessage = "The room closed";
       },
       {"Waiting", "1920x1080@50 fps \u00b7 waiting for pictures", S::off}},
      {"on, nothing scheduled, no signal yet", on, {"Waiting", "Starting \u00b7 waiting for pictures", S::off}},
      {"off with the card's error",
       [](PlayerUiState& s) { s.errorMessage = "No DeckLink output device was found"; },
       {"Error", "No DeckLink output device was found", S::error}},
      {"the card's name must match exactly",
       [](PlayerUiState& s) { s.errorMessage = "decklink failed"; },
       {"Off", "Follows the stream's format and colour.", S::off}},
      {"off, automatic, an unrelated error",
       [](PlayerUiState& s) { s.errorMessage = "Connection lost"; },
       {"Off", "Follows the stream's format and colour.", S::off}},
      {"off, fixed format",
       [](PlayerUiState& s) { s.deckLinkAutoConfig = false; },
       {"Off", "Fixed format. Set it under Advanced.", S::off}},
  };
  for (const auto& c : cases) {
    PlayerUiState state;
    // The device and its index go in before the row's setter runs, so that a row can take them
    // away again. The state is new for each row, and nothing carries over from the row before.
    state.deckLinkOutputDevices = oneDevice;
    state.selectedDeckLinkDeviceIndex = 0;
    c.set(state);
    EXPECT_EQ(deckLinkOutputStatus(state), c.expected) << c.name;
  }
}

// The values are chosen to expose a narrowing conversion. Read as signed 64-bit numbers, the
// largest count would print as -1 and 1 shifted left by 63 as a negative number, and a double
// could not hold 18446744073709551614 exactly.
TEST(DeckLinkOutputStatusTest, CountersPrintEveryCountInFull) {
  constexpr auto top = std::numeric_limits<std::uint64_t>::max();
  // The braces fill the fields by position, in the order sent, dropped, late, queued. Four
  // different values make a swapped pair of fields show up in the text.
  EXPECT_EQ(deckLinkFrameCounters({top, top - 1, 1ULL << 63, 0}),
            "18446744073709551615 sent \u00b7 18446744073709551614 dropped \u00b7 9223372036854775808 late \u00b7 "
            "0 queued");
  // Counts of zero are printed as well, so the line keeps its four parts before the first frame.
  EXPECT_EQ(deckLinkFrameCounters({}), "0 sent \u00b7 0 dropped \u00b7 0 late \u00b7 0 queued");
}

TEST(DeckLinkOutputMenusTest, PixelFormatsOfferTenBitRGBOnlyOverSDI) {
  const TaggedMenuItem automatic{"Automatic", kAutomaticTag, false};
  // A divider is known by its last field, not by its tag: its tag of 0 is also the tag of the
  // first device and the first display mode in the other menus.
  const TaggedMenuItem divider{{}, 0, true};
  const TaggedMenuItem v210{"10-bit YUV 4:2:2 (v210)", DeckLinkPixelFormat::yuv10, false};
  const TaggedMenuItem uyvy{"8-bit YUV 4:2:2 (UYVY)", DeckLinkPixelFormat::yuv8, false};
  const TaggedMenuItem rgb{"10-bit RGB 4:4:4 (SDI, SDR)", DeckLinkPixelFormat::rgb10, false};
  struct Case {
    const char* name;
    // Holds the connector's value, not a position in a list. Of the values tried here, 1 and 4 add
    // the RGB item at the end; 0, when no connector is chosen yet, gives the same menu as HDMI.
    std::int64_t connection;
    std::vector<TaggedMenuItem> expected;
  };
  for (const auto& c : std::vector<Case>{{"HDMI", 2, {automatic, divider, v210, uyvy}},
                                         {"SDI", 1, {automatic, divider, v210, uyvy, rgb}},
                                         {"optical SDI", 4, {automatic, divider, v210, uyvy, rgb}},
                                         {"component", 8, {automatic, divider, v210, uyvy}},
                                         {"none yet", 0, {automatic, divider, v210, uyvy}}})
    EXPECT_EQ(deckLinkPixelFormatMenu(c.connection), c.expected) << c.name;
}

TEST(DeckLinkOutputMenusTest, DevicesModesAndConnectionsAreTaggedAndBothFormatsReadAutomatic) {
  platform::decklink::SimulatedDeckLink cards;
  // The second name contains markup characters to show that the menu passes a device name through
  // unchanged.
  const auto devices = devicesNamed(cards, {"Card A", "Card <b>B</b>"});
  EXPECT_EQ(deckLinkDeviceMenu(devices),
            (std::vector<TaggedMenuItem>{{"Card A", 0, false}, {"Card <b>B</b>", 1, false}}));
  // No devices means no items at all, not a placeholder or a lone divider.
  EXPECT_TRUE(deckLinkDeviceMenu({}).empty());

  std::vector<capture::QELDisplayMode> modes(2);
  modes[0].name = "1080p25";
  modes[1].name = "2160p50";
  // Modes are tagged with their index in the list, starting at 0, so the automatic item's -1
  // cannot be mistaken for a mode. The divider and "1080p25" both carry tag 0 and differ in the
  // divider flag.
  EXPECT_EQ(deckLinkFormatMenu(modes),
            (std::vector<TaggedMenuItem>{
                {"Automatic", -1, false}, {{}, 0, true}, {"1080p25", 0, false}, {"2160p50", 1, false}}));
  // Here the tags are the connector values themselves: SDI comes first in the list but is tagged
  // 1, not 0.
  EXPECT_EQ(deckLinkConnectionMenu({{"SDI", 1}, {"HDMI", 2}}),
            (std::vector<TaggedMenuItem>{{"SDI", 1, false}, {"HDMI", 2, false}}));

  PlayerUiState state;
  // A mode and a pixel format are stored while automatic configuration is still on by default.
  // Both selections must ignore them for now.
  state.selectedDisplayModeIndex = 1;
  state.selectedPixelFormat = DeckLinkPixelFormat::yuv10;
  EXPECT_EQ(deckLinkFormatSelection(state), kAutomaticTag);
  EXPECT_EQ(deckLinkPixelFormatSelection(state), kAutomaticTag);
  // Nothing but the flag changes, and the stored mode 1 and v210 appear at once. Automatic
  // therefore hides the fixed choices without erasing them.
  state.deckLinkAutoConfig = false;
  EXPECT_EQ(deckLinkFormatSelection(state), 1);
  EXPECT_EQ(deckLinkPixelFormatSelection(state), DeckLinkPixelFormat::yuv10);
}

TEST(DeckLinkOutputMenusTest, TestSignalMenusUseTheirOwnWordsInCaseOrder) {
  const auto patterns = outputTestPatternOptions();
  // This has to stop the test on a mismatch, because the loop below uses the same index on both
  // lists and could read past the end of the shorter one.
  ASSERT_EQ(patterns.size(), capture::allOutputTestPatterns.size());
  for (std::size_t index = 0; index < patterns.size(); ++index) {
    EXPECT_EQ(patterns[index].value, capture::allOutputTestPatterns[index]);
    EXPECT_EQ(patterns[index].label, capture::title(capture::allOutputTestPatterns[index]));
  }
  // The views are compared after the loop, when the returned list may be gone, so the labels must
  // refer to text that outlives that list.
  std::vector<std::string_view> audio;
  for (const auto& option : outputTestAudioOptions()) audio.push_back(option.label);
  EXPECT_EQ(audio, (std::vector<std::string_view>{"Off", "1 kHz tone", "Channel ID"}));
  std::vector<std::string_view> hdr;
  for (const auto& option : outputTestHDROptions()) hdr.push_back(option.label);
  EXPECT_EQ(hdr, (std::vector<std::string_view>{"SDR", "HDR PQ", "HDR HLG"}));
}

// Flags left out of an expected layout are false, so each row also checks that the other parts of
// the pane stay hidden.
TEST(DeckLinkOutputLayoutTest, RowsFollowTheDeviceModesConnectorsAndHDRSupport) {
  platform::decklink::SimulatedDeckLink cards;
  struct Case {
    const char* name;
    std::function<void(PlayerUiState&)> set;
    DeckLinkPaneLayout expected;
  };
  const std::vector<Case> cases{
      {"no device", [](PlayerUiState&) {}, {}},
      {"device, no modes yet",
       [&](PlayerUiState& s) {
         // Each call adds another card to the shared simulator but returns only the new one, so
         // every row that calls it sees exactly one device.
         s.deckLinkOutputDevices = devicesNamed(cards, {"Card"});
         s.selectedDeckLinkDeviceIndex = 0;
       },
       {.hasDevices = true, .showsOutputSwitch = true, .showsTestSettings = true}},
      {"modes, one connector, fixed RGB",
       [&](PlayerUiState& s) {
         s.deckLinkOutputDevices = devicesNamed(cards, {"Card"});
         s.selectedDeckLinkDeviceIndex = 0;
         // One default mode will do, since the format rows depend on the list not being empty. A
         // single connector leaves nothing to choose, so the connection row stays hidden.
         s.deckLinkDisplayModes.resize(1);
         s.deckLinkConnections = {{"SDI", 1}};
         // The RGB note needs both the fixed configuration and the RGB format. The next row keeps
         // RGB but leaves the configuration automatic, and the note goes away.
         s.deckLinkAutoConfig = false;
         s.selectedPixelFormat = DeckLinkPixelFormat::rgb10;
       },
       {.hasDevices = true,
        .showsOutputSwitch = true,
        .showsFormatRows = true,
        .showsRGBNote = true,
        .showsTestSettings = true}},
      {"automatic RGB shows no note; two connectors",
       [&](PlayerUiState& s) {
         s.deckLinkOutputDevices = devicesNamed(cards, {"Card"});
         s.selectedDeckLinkDeviceIndex = 0;
         s.deckLinkDisplayModes.resize(1);
         s.deckLinkConnections = {{"SDI", 1}, {"HDMI", 2}};
         s.selectedPixelFormat = DeckLinkPixelFormat::rgb10;
       },
       {.hasDevices = true,
        .showsOutputSwitch = true,
        .showsFormatRows = true,
        .showsConnectionRow = true,
        .showsTestSettings = true}},
      {"running with the test, HDR supported and wanted",
       [&](PlayerUiState& s) {
         s.deckLinkOutputDevices = devicesNamed(cards, {"Card"});
         s.selectedDeckLinkDeviceIndex = 0;
         // The running output brings up the frame counters, and the test adds its own. With no
         // modes listed, the format rows stay hidden even while the output runs.
         s.isDeckLinkOutputEnabled = true;
         s.isOutputTestActive = true;
         s.deckLinkSupportsHDRMetadata = true;
         s.deckLinkHDREnabled = true;
       },
       {.hasDevices = true,
        .showsOutputSwitch = true,
        .showsFrames = true,
        .showsTestSettings = true,
        .showsTestCounters = true,
        .hdrSwitchOn = true,
        .hdrSwitchEnabled = true}},
      {"HDR supported, not wanted; SDR only",
       [&](PlayerUiState& s) {
         // There is no device in this row, so the HDR switch and the SDR note follow their own
         // flags. Support makes the switch usable; it is shown on only when HDR is wanted too, and
         // wanting it without support leaves both flags false, as the last row checks.
         s.deckLinkSupportsHDRMetadata = true;
         s.deckLinkHDREnabled = false;
         s.deckLinkOutputIsSDROnly = true;
       },
       {.showsSDROnlyNote = true, .hdrSwitchEnabled = true}},
      {"HDR wanted but unsupported", [](PlayerUiState& s) { s.deckLinkHDREnabled = true; }, {}},
  };
  for (const auto& c : cases) {
    PlayerUiState state;
    c.set(state);
    EXPECT_EQ(deckLinkPaneLayout(state), c.expected) << c.name;
  }
}

TEST(NdiOutputStatusTest, EachRowOfTheTable) {
  struct Case {
    const char* name;
    std::function<void(PlayerUiState&)> set;
    OutputPaneStatus expected;
  };
  const auto sending = [](std::int32_t receivers) {
    // The count is captured by copy because the setter runs later, in the loop, when the outer
    // call's parameter no longer exists.
    return [receivers](PlayerUiState& s) {
      // The runtime counts as missing by default, and that check comes first. A row that expects
      // anything but "Unavailable" has to set this flag.
      s.ndiRuntimeAvailable = true;
      s.isNDIOutputEnabled = true;
      s.ndiConnectionCount = receivers;
    };
  };
  const std::vector<Case> cases{
      {"no runtime, its error",
       [](PlayerUiState& s) { s.ndiRuntimeError = "libndi.so.6: cannot open shared object file"; },
       {"Unavailable", "libndi.so.6: cannot open shared object file", S::error}},
      {"no runtime, no text", [](PlayerUiState&) {}, {"Unavailable", "The NDI runtime is not installed.", S::off}},
      {"no runtime wins over a running flag",
       [](PlayerUiState& s) { s.isNDIOutputEnabled = true; },
       {"Unavailable", "The NDI runtime is not installed.", S::off}},
      {"0 receivers", sending(0), {"0 receivers", "Sending as \u201cQEL Player\u201d \u00b7 0 receivers", S::live}},
      {"1 receiver", sending(1), {"1 receiver", "Sending as \u201cQEL Player\u201d \u00b7 1 receiver", S::live}},
      {"2 receivers", sending(2), {"2 receivers", "Sending as \u201cQEL Player\u201d \u00b7 2 receivers", S::live}},
      {"off, the name untrimmed",
       [](PlayerUiState& s) {
         s.ndiRuntimeAvailable = true;
         // One space before and two after must survive in the detail, so that the pane shows the
         // name exactly as it was typed.
         s.ndiOutputName.text = " Stage  ";
       },
       {"Off", "Sends as \u201c Stage  \u201d on the local network.", S::off}},
      {"off, empty name",
       [](PlayerUiState& s) {
         s.ndiRuntimeAvailable = true;
         s.ndiOutputName.text.clear();
       },
       {"Off", "Sends as \u201c\u201d on the local network.", S::off}},
  };
  for (const auto& c : cases) {
    PlayerUiState state;
    c.set(state);
    EXPECT_EQ(ndiOutputStatus(state), c.expected) << c.name;
  }
}

TEST(NdiOutputLevelsTest, APQTargetWithoutALUTOnTheOutputsOffersNoFullAndShowsAStoredFullAsAutomatic) {
  // Work posted to this executor waits until the test runs the loop, which keeps the order of
  // events in the test's hands.
  auto loop = std::make_shared<platform::ManualExecutor>();
  auto defaults = std::make_shared<platform::MemoryKeyValueStore>();
  auto model = PlayerViewModel::create(test::manualPlayerRuntime(loop, defaults), "https://service.test", defaults);
  const auto labels = [](bool outputIsSDR) {
    std::vector<std::string_view> shown;
    for (const auto& option : ndiOutputDataLevelOptions(outputIsSDR)) shown.push_back(option.label);
    return shown;
  };
  using L = PlayerOutputDataLevels;
  EXPECT_EQ(labels(model->outputIsSDR()), (std::vector<std::string_view>{"Automatic", "Video", "Full"}));

  model->published().outputColorTarget.set(PlayerOutputColorTarget::rec2020PQ);
  model->published().ndiOutputDataLevels.set(L::full);
  // The remaining checks mean nothing unless the PQ target has really made the output count as not
  // SDR, so the test stops here if it has not.
  ASSERT_FALSE(model->outputIsSDR());
  EXPECT_EQ(labels(model->outputIsSDR()), (std::vector<std::string_view>{"Automatic", "Video"}));
  EXPECT_EQ(ndiShownDataLevels(model->published().ndiOutputDataLevels.value(), model->outputIsSDR()), L::automatic);
  // Only shown so: the stored choice stays.
  EXPECT_EQ(model->published().ndiOutputDataLevels.value(), L::full);

  // Together with the check above, these two show that only the pair of full levels and a non-SDR
  // output is replaced: full stays full on SDR, and video stays video on PQ.
  EXPECT_EQ(ndiShownDataLevels(L::full, true), L::full);
  EXPECT_EQ(ndiShownDataLevels(L::video, false), L::video);
  // The model is released first and the loop is run afterwards, so work still queued at that point
  // runs with the test's own reference to the model already gone.
  model.reset();
  loop->runUntilIdle();
}

}  // namespace
}  // namespace qel::app
