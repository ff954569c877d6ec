// The DeckLink output's controls on simulated cards: what a card's modes and
// connectors select, the start sequence's automatic choice and refusals, the
// HDR and Rec.2020 flags a start hands the card, the HDR switch, the card
// list refresh and the removal watch; and the output test signal.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "decklink_output_rig.hpp"
#include "app/outputs/player_outputs.hpp"
#include "app/video_road/player_video_road.hpp"
#include "capture/player_decklink_hdr_preference.hpp"
#include "media/video_presenter.hpp"
#include "platform/storage/memory_key_value_store.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;
using capture::DeckLinkPixelFormat;
using test::DeckLinkRig;
using test::deckLinkTestCard;
using test::deckLinkTestMode;

namespace dl = test::dl;

// Checks, against simulated cards, how a card, mode and connector lead to a running output or to a
// refusal text. A test builds its own DeckLinkRig, adds cards to rig.sim and calls
// refreshDeckLinkDevices, which fills the selections that a later enableDeckLinkOutput or
// startOutputTest depends on. Results are read from the published state, from rig.error() and from
// the config of the running output or generator. A plug or unplug needs two more steps before its
// effect is read: waitForHotPlug, then rig.run(). The three constants are single bits, joined with
// | into a card's connector mask.
constexpr std::int64_t kSDI = 1, kHDMI = 2, kOpticalSDI = 4;

// A refresh alone must leave a selection behind, before the user has chosen a mode. Expected modes
// are positions in the card's list, with -1 for none: in the first case 720p50 is 0, 1080p25 is 1
// and 1080p50 is 2, so the expected 1 shows that the first 1080 mode wins, not the fastest.
TEST(DeckLinkOutputControl, DeviceSelectionPicksA1080ModeAndTheSDIConnector) {
  struct Case {
    const char* name;
    std::vector<dl::SimulatedMode> modes;
    std::int64_t connections;
    std::int64_t expectedMode;
    std::vector<DeckLinkConnectionOption> expectedConnections;
    std::int64_t expectedConnection;
  };
  // The mask has no order of its own: HDMI | SDI is 2 | 1 = 3, and the options still come out as
  // SDI, HDMI with SDI selected. Without SDI, 2 | 4 = 6 gives HDMI, Optical SDI and selects HDMI,
  // the first of the two. An empty mask gives no options and connection 0.
  const std::vector<Case> cases = {
      {"1080 mode after others, SDI after HDMI",
       {deckLinkTestMode("720p50", 1280, 720, 50, 1), deckLinkTestMode("1080p25", 1920, 1080, 25, 1),
        deckLinkTestMode("1080p50", 1920, 1080, 50, 1)},
       kHDMI | kSDI,
       1,
       {{"SDI", 1}, {"HDMI", 2}},
       1},
      {"no 1080 mode, no SDI",
       {deckLinkTestMode("720p50", 1280, 720, 50, 1)},
       kHDMI | kOpticalSDI,
       0,
       {{"HDMI", 2}, {"Optical SDI", 4}},
       2},
      {"no modes, no connectors", {}, 0, -1, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeckLinkRig rig;
    rig.sim->addDevice(deckLinkTestCard("Card", 7, c.connections, false, c.modes));
    rig.vm->outputs().refreshDeckLinkDevices();
    EXPECT_EQ(rig.state().selectedDeckLinkDeviceIndex.value(), 0);
    EXPECT_EQ(rig.state().selectedDisplayModeIndex.value(), c.expectedMode);
    EXPECT_EQ(rig.state().deckLinkConnections.value(), c.expectedConnections);
    EXPECT_EQ(rig.state().selectedVideoConnection.value(), c.expectedConnection);
    // Automatic configuration is on after a refresh, which is why the manual tests below switch it
    // off only once they have refreshed.
    EXPECT_TRUE(rig.state().deckLinkAutoConfig.value());
    // The card without modes is still selected as device 0, so this start passes the device check
    // and must stop at the missing mode.
    if (c.expectedMode < 0) {
      rig.vm->outputs().enableDeckLinkOutput();
      EXPECT_EQ(rig.error(), "Select a DeckLink display mode.");
      EXPECT_FALSE(rig.state().isDeckLinkOutputEnabled.value());
    }
  }
  // Without a card both the device and the mode are missing. The device is the one reported, which
  // fixes the order of the two checks.
  DeckLinkRig empty;
  empty.vm->outputs().refreshDeckLinkDevices();
  EXPECT_EQ(empty.state().selectedDeckLinkDeviceIndex.value(), -1);
  empty.vm->outputs().enableDeckLinkOutput();
  EXPECT_EQ(empty.error(), "Select a DeckLink output device.");
}

TEST(DeckLinkOutputControl, AutomaticConfigurationFindsTheSourceModeIn10BitThen8Bit) {
  struct Case {
    const char* name;
    bool v210;
    bool uyvy;
    std::int64_t expectedMode;
    std::int32_t expectedFormat;
    bool mismatch;
  };
  const Case cases[] = {
      {"10-bit", true, true, 3, DeckLinkPixelFormat::yuv10, false},
      {"8-bit only", false, true, 3, DeckLinkPixelFormat::yuv8, false},
      {"no 720p mode at all", false, false, 0, DeckLinkPixelFormat::yuv8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeckLinkRig rig;
    auto card = deckLinkTestCard(
        "Card", 7, kSDI, true,
        {deckLinkTestMode("1080p50", 1920, 1080, 50, 1), deckLinkTestMode("720p50", 1280, 720, 50, 1),
         deckLinkTestMode("720p59.94", 1280, 720, 60000, 1001), deckLinkTestMode("720p60", 1280, 720, 60, 1)});
    const auto v210 = static_cast<std::uint32_t>(DeckLinkPixelFormat::yuv10);
    // The 1080 mode is always there: the fallback mode must start.
    const auto code1080 = card.modes[0].code;
    // Replaces the card's own answer to "is this mode supported in this format". Formats other
    // than v210 share the uyvy answer. The values are captured by copy because the card, and this
    // function with it, is moved into the simulator.
    card.supports = [c, v210, code1080](std::int64_t, std::int64_t mode, std::uint32_t format, std::uint32_t) {
      if (mode == code1080) return true;
      return format == v210 ? c.v210 : c.uyvy;
    };
    rig.sim->addDevice(std::move(card));
    rig.vm->outputs().refreshDeckLinkDevices();
    // Set before the start, since the automatic choice compares the card's modes with the source's
    // size and rate.
    rig.setSource(1280, 720, 60, 1);
    rig.vm->outputs().enableDeckLinkOutput();
    EXPECT_TRUE(rig.state().isDeckLinkOutputEnabled.value()) << rig.error().value_or("");
    EXPECT_EQ(rig.state().selectedDisplayModeIndex.value(), c.expectedMode);
    EXPECT_EQ(rig.state().selectedPixelFormat.value(), c.expectedFormat);
    // Here the mismatch text goes with a running output: it is a notice. In the manual test below
    // the same text comes with a refused start.
    if (c.mismatch)
      EXPECT_EQ(rig.error(),
                "Stream is now 1280x720@60 fps. Blackmagic output is set to 1920x1080@50 fps. "
                "Choose a matching mode or device.");
    else
      EXPECT_EQ(rig.error(), std::nullopt);
  }
}

// One card goes through three starts: the first two are refused for different reasons, and the
// third runs after a single setting has changed.
TEST(DeckLinkOutputControl, ManualConfigurationRefusesASizeMismatchAndRGBWithAnOutputLUT) {
  DeckLinkRig rig;
  auto card = deckLinkTestCard("Card", 7, kSDI, true, {deckLinkTestMode("1080p50", 1920, 1080, 50, 1)});
  card.configuration[dl::fourCC("444o")] = {};  // the card's SDI 4:4:4 switch, for 10-bit RGB
  rig.sim->addDevice(std::move(card));
  rig.vm->outputs().refreshDeckLinkDevices();
  rig.state().deckLinkAutoConfig.set(false);
  // The rate equals the mode's 50 fps, so the size alone causes the refusal.
  rig.setSource(1280, 720, 50, 1);
  rig.vm->outputs().enableDeckLinkOutput();
  EXPECT_FALSE(rig.state().isDeckLinkOutputEnabled.value());
  EXPECT_EQ(rig.error(),
            "Stream is now 1280x720@50 fps. Blackmagic output is set to 1920x1080@50 fps. "
            "Choose a matching mode or device.");

  // With the size now matching, the next start gets past the mismatch check and reaches the one
  // for RGB with a LUT.
  rig.setSource(1920, 1080, 50, 1);
  rig.state().selectedPixelFormat.set(DeckLinkPixelFormat::rgb10);
  rig.state().lutEnabled.set(true);
  rig.state().lutScope.set(PlayerLUTScope::previewAndOutput);
  rig.vm->outputs().enableDeckLinkOutput();
  EXPECT_FALSE(rig.state().isDeckLinkOutputEnabled.value());
  EXPECT_EQ(rig.error(), "Turn off the external-output LUT or choose Preview Only to use 10-bit RGB DeckLink output.");
  rig.state().lutScope.set(PlayerLUTScope::previewOnly);
  rig.vm->outputs().enableDeckLinkOutput();
  EXPECT_TRUE(rig.state().isDeckLinkOutputEnabled.value()) << rig.error().value_or("");
  EXPECT_EQ(rig.state().deckLinkSignalSummary.value(), "1080p50 \u00b7 10-bit RGB 4:4:4 \u00b7 SDR");
}

// The two flags follow different rules. In these cases HDR metadata is enabled when the card
// supports it and the format is 10-bit, whatever the target: Rec.709 gets it too. Rec.2020 output
// also depends on the target, the source and the LUT, and a LUT on the outputs turns it off even
// for an HLG target.
TEST(DeckLinkOutputControl, HDRAndRec2020FlagsOfTheStart) {
  using T = PlayerOutputColorTarget;
  struct Case {
    const char* name;
    bool cardHDR;
    T target;
    std::int32_t format;
    bool lutOnOutputs;
    std::optional<color::ColorConfiguration> received;
    bool rec2020;
    bool hdrMetadata;
    const char* summary;
  };
  // BT.2020 primaries with a BT.709 transfer: wide colour without HDR. With matchSource it must
  // raise the Rec.2020 flag while the summary still says SDR.
  const color::ColorConfiguration sdr2020(
      core::VideoColorContract{core::VTColorPrimaries::bt2020, core::VTTransferFunction::bt709,
                               core::VTMatrixCoefficients::bt2020nc, core::SignalRange::video});
  const std::string mode = "1080p50 \u00b7 ";
  const std::string convert = " \u00b7 HDR sources convert to Rec.709 SDR";
  const std::vector<Case> cases = {
      {"PQ in 10-bit on an HDR card", true, T::rec2020PQ, DeckLinkPixelFormat::yuv10, false, std::nullopt, true, true,
       "10-bit 4:2:2 \u00b7 HDR PQ"},
      {"HLG in 8-bit on an HDR card", true, T::rec2020HLG, DeckLinkPixelFormat::yuv8, false, std::nullopt, false, false,
       "8-bit 4:2:2 \u00b7 SDR"},
      {"PQ on a card without HDR metadata", false, T::rec2020PQ, DeckLinkPixelFormat::yuv10, false, std::nullopt, false,
       false, "10-bit 4:2:2 \u00b7 SDR"},
      {"Rec.709", true, T::rec709SDR, DeckLinkPixelFormat::yuv10, false, std::nullopt, false, true,
       "10-bit 4:2:2 \u00b7 SDR"},
      {"SDR BT.2020 source", true, T::matchSource, DeckLinkPixelFormat::yuv10, false, sdr2020, true, true,
       "10-bit 4:2:2 \u00b7 SDR"},
      {"LUT on the outputs", true, T::rec2020HLG, DeckLinkPixelFormat::yuv10, true, std::nullopt, false, true,
       "10-bit 4:2:2 \u00b7 SDR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeckLinkRig rig;
    rig.sim->addDevice(deckLinkTestCard("Card", 7, kSDI, c.cardHDR, {deckLinkTestMode("1080p50", 1920, 1080, 50, 1)}));
    rig.vm->outputs().refreshDeckLinkDevices();
    rig.state().deckLinkAutoConfig.set(false);
    rig.state().selectedPixelFormat.set(c.format);
    // Written straight into the video state, under its own access function, and before the start
    // that turns these values into the card's flags.
    rig.vm->videoRoad().state().with([&](PlayerVideoState& video) {
      video.outputColorTargetForCallback = c.target;
      video.applyLUTToExternalOutputs = c.lutOnOutputs;
      video.receivedColorConfig = c.received;
    });
    rig.vm->outputs().enableDeckLinkOutput();
    ASSERT_TRUE(rig.state().isDeckLinkOutputEnabled.value()) << rig.error().value_or("");
    const auto& config = rig.output()->config();
    EXPECT_EQ(config.enableRec2020Output, c.rec2020);
    EXPECT_EQ(config.enableHDRMetadata, c.hdrMetadata && c.format == DeckLinkPixelFormat::yuv10);
    // The conversion note is added for a card without HDR, so the third case reads "1080p50 ·
    // 10-bit 4:2:2 · SDR · HDR sources convert to Rec.709 SDR".
    EXPECT_EQ(rig.state().deckLinkSignalSummary.value(), mode + c.summary + (c.cardHDR ? "" : convert));
  }
}

// With the plain card selected the switch must do nothing at all: the published value stays true
// and no preference is written. With the HDR card the same call has to reach three places: the
// published value, the saved preference and the copy in the output state.
TEST(DeckLinkOutputControl, HDRSwitchIsSavedAndCopiedOnlyForACardThatCarriesIt) {
  DeckLinkRig rig;
  rig.sim->addDevice(deckLinkTestCard("Plain", 7, kSDI, false, {deckLinkTestMode("1080p50", 1920, 1080, 50, 1)}));
  rig.sim->addDevice(deckLinkTestCard("HDR", 8, kSDI, true, {deckLinkTestMode("1080p50", 1920, 1080, 50, 1)}));
  rig.vm->outputs().refreshDeckLinkDevices();
  rig.vm->outputs().setDeckLinkHDREnabled(false);
  EXPECT_TRUE(rig.state().deckLinkHDREnabled.value());
  // Looks for the key itself, because a loaded value could not show whether something had been
  // stored.
  EXPECT_FALSE(rig.base.standardDefaults->contains(capture::PlayerDeckLinkHDRPreference::key));

  rig.vm->outputs().selectDeckLinkDevice(1);
  rig.vm->outputs().enableDeckLinkOutput();
  // Kept for the comparison at the end, where the same output must still be running after the
  // switch.
  const auto running = rig.output();
  rig.vm->outputs().setDeckLinkHDREnabled(false);
  EXPECT_FALSE(rig.state().deckLinkHDREnabled.value());
  EXPECT_FALSE(capture::PlayerDeckLinkHDRPreference::load(*rig.base.standardDefaults));
  EXPECT_FALSE(rig.vm->outputs().deckLinkOutputState().with(
      [](PlayerDeckLinkOutputState& o) { return o.deckLinkHDRForCallback; }));
  EXPECT_EQ(rig.output(), running);  // no restart
}

// The selection has to follow the card, not its position. Card A starts at index 0; if Card B
// takes that place and the index stayed as it was, the selection would silently move to B.
TEST(DeckLinkOutputControl, RefreshKeepsTheRunningCardAndSaysWhenItIsGone) {
  DeckLinkRig rig;
  const auto modes = std::vector{deckLinkTestMode("1080p50", 1920, 1080, 50, 1)};
  const auto a = rig.sim->addDevice(deckLinkTestCard("Card A", 7, kSDI, false, modes));
  rig.vm->outputs().refreshDeckLinkDevices();
  rig.vm->outputs().enableDeckLinkOutput();
  ASSERT_TRUE(rig.state().isDeckLinkOutputEnabled.value());

  // Another card arriving first in the list: the running one keeps its place.
  rig.sim->plug(deckLinkTestCard("Card B", 9, kSDI, true, modes));
  rig.sim->waitForHotPlug();
  rig.run();
  rig.vm->outputs().refreshDeckLinkDevices();
  const auto& devices = rig.state().deckLinkOutputDevices.value();
  ASSERT_EQ(devices.size(), 2U);
  EXPECT_EQ(devices[static_cast<std::size_t>(rig.state().selectedDeckLinkDeviceIndex.value())].displayName(), "Card A");
  EXPECT_TRUE(rig.state().isDeckLinkOutputEnabled.value());

  // The running card has left when the list is read again: stopped, and
  // said so.
  rig.vm->outputs().stopDeckLinkDiscovery();  // only the refresh notices
  rig.sim->unplug(a);
  rig.sim->waitForHotPlug();
  rig.run();
  rig.vm->outputs().refreshDeckLinkDevices();
  EXPECT_FALSE(rig.state().isDeckLinkOutputEnabled.value());
  EXPECT_EQ(rig.error(), "Card A disconnected. Reconnect it or select another DeckLink device.");
  // With A gone, index 0 is Card B: a remaining card is selected, but the output is not started on
  // it.
  EXPECT_EQ(rig.state().selectedDeckLinkDeviceIndex.value(), 0);
}

// No refresh follows the unplugging here, so the removal event alone must stop the output, and
// only when it concerns the card in use.
TEST(DeckLinkOutputControl, RemovalWatchStopsOnlyForTheRunningCard) {
  DeckLinkRig rig;
  const auto modes = std::vector{deckLinkTestMode("1080p50", 1920, 1080, 50, 1)};
  const auto a = rig.sim->addDevice(deckLinkTestCard("Card A", 7, kSDI, false, modes));
  const auto b = rig.sim->addDevice(deckLinkTestCard("Card B", 9, kSDI, false, modes));
  rig.vm->outputs().refreshDeckLinkDevices();
  rig.vm->outputs().enableDeckLinkOutput();
  ASSERT_TRUE(rig.state().isDeckLinkOutputEnabled.value());
  rig.sim->unplug(b);
  rig.sim->waitForHotPlug();
  rig.run();
  EXPECT_TRUE(rig.state().isDeckLinkOutputEnabled.value());
  EXPECT_EQ(rig.error(), std::nullopt);
  rig.sim->unplug(a);
  rig.sim->waitForHotPlug();
  rig.run();
  EXPECT_FALSE(rig.state().isDeckLinkOutputEnabled.value());
  EXPECT_EQ(rig.error(), "Card A disconnected. Reconnect it or select another DeckLink device.");
  // The watch ends together with the output it served.
  EXPECT_FALSE(rig.vm->outputs().isWatchingDeckLinkRemoval());
}

// ---- The output test signal ----

TEST(OutputTestSignal, ConfigurationFromTheSelection) {
  // Timescale and frame duration become numerator and denominator unchanged: 60000 and 1001 stay a
  // fraction, about 59.94 fps. A mode without a rate falls back to 25/1. Channel identification
  // needs 8 channels; tone and silence use 2.
  struct Case {
    const char* name;
    capture::OutputTestAudio audio;
    std::int64_t channels;
    std::int64_t timeScale;
    std::int64_t frameDuration;
    std::int32_t numerator;
    std::int32_t denominator;
  };
  const Case cases[] = {
      {"channel identification", capture::OutputTestAudio::channelID, 8, 50, 1, 50, 1},
      {"tone", capture::OutputTestAudio::tone1k, 2, 60000, 1001, 60000, 1001},
      {"off, a mode without a rate", capture::OutputTestAudio::off, 2, 0, 0, 25, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeckLinkRig rig;
    // The simulated card always gets a real rate, 25/1 in the rateless case. The zeros are written
    // into the published mode list after the refresh.
    const bool rateless = c.timeScale == 0;
    rig.sim->addDevice(deckLinkTestCard(
        "Card", 7, kSDI, false,
        {deckLinkTestMode("small", 64, 36, rateless ? 25 : c.timeScale, rateless ? 1 : c.frameDuration)}));
    rig.vm->outputs().refreshDeckLinkDevices();
    // The snapshot of a mode without a rate keeps 0/0: what the card says.
    if (rateless) {
      // The list is copied, changed and set as a whole, so the change is published like a normal
      // update.
      auto modes = rig.state().deckLinkDisplayModes.value();
      modes[0].frameRateNumerator = 0;
      modes[0].frameRateDenominator = 0;
      rig.state().deckLinkDisplayModes.set(modes);
    }
    rig.state().outputTestAudio.set(c.audio);
    rig.vm->outputs().startOutputTest();
    const auto& generator = rig.vm->outputs().outputTestGenerator();
    ASSERT_TRUE(generator) << rig.error().value_or("");
    const auto& config = generator->config();
    EXPECT_EQ(config.audioChannels, c.channels);
    EXPECT_EQ(config.frameRateNumerator, c.numerator);
    EXPECT_EQ(config.frameRateDenominator, c.denominator);
    EXPECT_EQ(config.width, 64);
    EXPECT_EQ(config.embeddedTimecodeMode, capture::DeckLinkEmbeddedTimecodeMode::rp188);
    EXPECT_FALSE(config.motionOverlay);
  }
}

// Starting the test signal must first release the card from the normal output. A new pattern
// during the test replaces the generator instead of changing the running one.
TEST(OutputTestSignal, TakesTheCardOverRestartsOnAChoiceAndCountsItsFrames) {
  DeckLinkRig rig;
  rig.sim->addDevice(deckLinkTestCard("Card", 7, kSDI, false, {deckLinkTestMode("small", 64, 36, 50, 1)}));
  rig.vm->outputs().refreshDeckLinkDevices();
  // Stopped: a choice is stored and nothing starts.
  rig.vm->outputs().configureOutputTest(capture::OutputTestPattern::bars75, std::nullopt, std::nullopt);
  EXPECT_EQ(rig.state().outputTestPattern.value(), capture::OutputTestPattern::bars75);
  EXPECT_FALSE(rig.vm->outputs().outputTestGenerator());

  rig.vm->outputs().enableDeckLinkOutput();
  ASSERT_TRUE(rig.state().isDeckLinkOutputEnabled.value());
  rig.vm->outputs().startOutputTest();
  EXPECT_FALSE(rig.state().isDeckLinkOutputEnabled.value());
  EXPECT_FALSE(rig.output());
  ASSERT_TRUE(rig.state().isOutputTestActive.value()) << rig.error().value_or("");
  EXPECT_TRUE(rig.vm->videoRoad().presenter().outputTestRunning());

  // Held by value, so the comparison below is with the generator from before the choice.
  const auto first = rig.vm->outputs().outputTestGenerator();
  rig.vm->outputs().configureOutputTest(capture::OutputTestPattern::red, std::nullopt, std::nullopt);
  const auto second = rig.vm->outputs().outputTestGenerator();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->config().pattern, capture::OutputTestPattern::red);

  // The card plays; the task reads its counters every half second.
  rig.sim->advance(200ms);
  rig.run();
  EXPECT_EQ(rig.state().outputTestStats.value(), OutputCounters{});
  rig.base.loop->advance(500ms);
  rig.run();
  EXPECT_GE(rig.state().outputTestStats.value().scheduled, 3U);

  rig.vm->outputs().stopOutputTest();
  EXPECT_FALSE(rig.vm->videoRoad().presenter().outputTestRunning());
  // Stopping resets the published counters, so the numbers of an ended test do not stay on show.
  EXPECT_EQ(rig.state().outputTestStats.value(), OutputCounters{});
}

// The test signal gives the same two refusals in the same order as the normal output: device
// first, then mode.
TEST(OutputTestSignal, RefusesWithoutASelection) {
  DeckLinkRig rig;
  rig.vm->outputs().startOutputTest();
  EXPECT_EQ(rig.error(), "Select a DeckLink output device.");
  rig.sim->addDevice(deckLinkTestCard("Card", 7, kSDI, false, {}));
  rig.vm->outputs().refreshDeckLinkDevices();
  rig.vm->outputs().startOutputTest();
  EXPECT_EQ(rig.error(), "Select a DeckLink display mode.");
  EXPECT_FALSE(rig.state().isOutputTestActive.value());
}

}  // namespace
}  // namespace qel::app
