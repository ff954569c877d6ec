// The DeckLink output device on simulated cards: start with its undo, card
// ownership, the static helpers, video scheduling with its counters and
// colour, and the HDR metadata conversion.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "capture/decklink/decklink_bridge_values.hpp"
#include "capture/decklink/decklink_output_ownership.hpp"
#include "capture/decklink/qel_decklink_output_errors.hpp"
#include "decklink_output_device_fixture.hpp"
#include "platform/decklink/decklink_runtime.hpp"

namespace qel::capture::device_test {
namespace {

using Kind = DeckLinkOutputError::Kind;
using bridge_test::bridgePicture;
using bridge_test::ticks25;

// Finds out by trying: a freshly generated owner claims the card's key, and a refusal means
// somebody still holds it. The claim is released at once, so the probe leaves the card available
// to the next start.
bool cardIsFree(const QELDeckLinkDevice& card) {
  const auto someone = platform::Uuid::generate();
  const auto key = DeckLinkOutputDevice::deviceKey(card);
  const bool free = DeckLinkOutputOwnership::shared().claim(key, someone);
  DeckLinkOutputOwnership::shared().release(key, someone);
  return free;
}

// Runs one table of failures that stop the start at different depths, and checks after each that
// the device looks as if it had never been started and that the card can be claimed again.
TEST_F(OutputDeviceTest, AFailedStartGivesEverythingBack) {
  // arrange edits the good configuration and card before either is used, so each case differs from
  // a working start by its own fault alone. videoWasEnabled tells whether the start got as far as
  // the card's video output, in which case the undo must be visible in the journal.
  struct Case {
    const char* name;
    std::function<void(DeckLinkOutputConfig&, dl::SimulatedDeviceDescription&)> arrange;
    DeckLinkOutputError expected;
    bool videoWasEnabled;
  } cases[] = {
      {"no bridge", [](auto&, auto& card) { card.hasConfiguration = false; },
       DeckLinkOutputError::of(Kind::outputNotSupported), false},
      {"HDR on a card without it",
       [](auto& config, auto& card) {
         // Both halves are needed: the request for HDR and a card that cannot carry it. Other
         // tests start with the same card and HDR off.
         config.enableHDRMetadata = true;
         card.supportsHDRMetadata = false;
       },
       DeckLinkOutputError::of(Kind::outputNotSupported), false},
      {"refused connector",
       [](auto& config, auto& card) {
         config.videoOutputConnection = 1;
         card.configuration[bridge_test::kItemConnection].fails = true;
       },
       DeckLinkOutputError::formatMismatch("The selected DeckLink connector cannot carry this output configuration"),
       false},
      {"refused mode", [](auto& config, auto&) { config.displayModeValue = dl::fourCC("Hxxx"); },
       DeckLinkOutputError::startFailed(std::string(bridge_errors::kYUVModeUnsupported)), false},
      {"no audio channel count fits",
       [](auto& config, auto& card) {
         // Six channels on a card limited to two, with the stereo fallback off, leaves no count to
         // try. Video is already enabled when this is found, so this is the case that exercises
         // the longer undo.
         config = audioConfig(6, AudioChannelLayoutTag::mpeg51A, false);
         card.maximumAudioChannels = 2;
       },
       DeckLinkOutputError::formatMismatch("This DeckLink device supports 2 output audio channels, requested 6"), true},
  };
  for (const auto& c : cases) {
    auto config = outputConfig();
    auto card = outputCard();
    c.arrange(config, card);
    const auto index = sim.addDevice(std::move(card));
    const QELDeckLinkDevice deckLinkCard(sim.device(index));
    auto device = DeckLinkOutputDevice::create(config, deckLinkCard);
    // Set before the start, so the undo is tested with a client handler in place.
    device->setHardwareFrameCompletionHandler([](DeckLinkFrameCompletionResult) {});
    // The simulator and its journal are shared by all cases, so without this the calls of earlier
    // cases would be counted in the checks below.
    sim.clearJournal();

    const auto started = device->start();
    // Ends the test if the start succeeded, since the lines below read error(), which exists just
    // for a failed result.
    ASSERT_FALSE(started.has_value()) << c.name;
    EXPECT_EQ(started.error(), c.expected) << c.name << ": " << started.error().description();
    EXPECT_FALSE(device->isRunning()) << c.name;
    EXPECT_TRUE(cardIsFree(deckLinkCard)) << c.name;
    // A failed start must leave neither counters nor a running clock: the statistics equal a
    // default-built value and there is no next frame time.
    EXPECT_EQ(device->statistics(), DeckLinkOutputStatistics{}) << c.name;
    EXPECT_FALSE(device->nextVideoFrameTime().isValid()) << c.name;
    if (c.videoWasEnabled) {
      // Stopped, audio off and the completion sink taken back from the card.
      EXPECT_EQ(calls("DisableVideoOutput").size(), 1u) << c.name;
      // The callback is set at least twice, once to install it and once to remove it, so the last
      // call is what tells whether the card still holds it.
      const auto sinks = calls("SetScheduledFrameCompletionCallback");
      ASSERT_FALSE(sinks.empty()) << c.name;
      EXPECT_EQ(sinks.back(), "null") << c.name;
    }
  }
}

TEST_F(OutputDeviceTest, OneOutputPerCardButOnePerSubDevice) {
  auto first = started();
  // A second device object over card 0, the one started() just added, so both have the same
  // ownership key.
  auto second = DeckLinkOutputDevice::create(outputConfig(), QELDeckLinkDevice(sim.device(0)));
  const auto refused = second->start();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::deviceBusy);
  EXPECT_TRUE(first->isRunning());
  // The refused start must not disturb the running output. Comparing with true is strict: schedule
  // can also give false or an error, and both fail the check.
  EXPECT_EQ(first->schedule(bridgePicture(), ticks25(0), std::nullopt, {}, false), true);
  first->stop();
  // The same object that was refused before can start now, so a refusal leaves it usable.
  EXPECT_TRUE(second->start().has_value());  // the claim was given back

  // Two sub-devices of one card share its identifiers but not their key.
  std::vector<std::shared_ptr<DeckLinkOutputDevice>> halves;
  std::vector<std::string> keys;
  // Both halves stay in the vector and keep running, so the second start happens while the first
  // half's claim is still held. It can succeed just because the keys differ.
  for (std::int64_t sub = 0; sub < 2; ++sub) {
    auto card = outputCard();
    card.persistentID = 77;
    card.subDeviceIndex = sub;
    card.subDeviceCount = 2;
    const QELDeckLinkDevice half(sim.device(sim.addDevice(card)));
    keys.push_back(DeckLinkOutputDevice::deviceKey(half));
    halves.push_back(DeckLinkOutputDevice::create(outputConfig(), half));
    const auto result = halves.back()->start();
    EXPECT_TRUE(result.has_value()) << sub << ": " << result.error().description();
  }
  // Sub-device 0 keeps the bare card key and sub-device 1 gets its index as a suffix.
  EXPECT_EQ(keys, (std::vector<std::string>{"decklink:77", "decklink:77/1"}));
}

// Follows one device through start, a repeated start, stop, a repeated stop and a restart, and
// checks at each stage which answers survive and which need a running card.
TEST_F(OutputDeviceTest, StartAppliesTheConfigurationAndStopKeepsTheCounters) {
  auto config = outputConfig();
  // Without a configured mode the device has to choose one itself. The check on EnableVideoOutput
  // below expects the 1080p30 mode added last, not the 25p mode the other tests ask for.
  config.displayModeValue = std::nullopt;
  config.enableRec2020Output = true;
  config.videoOutputConnection = 1;
  config.embeddedTimecodeMode = DeckLinkEmbeddedTimecodeMode::rp188;
  auto card = outputCard();
  // Rate is given as frame duration and time scale: 1000 units of 1/30000 s a frame is 30 frames a
  // second.
  card.modes.push_back({dl::fourCC("Hp30"), "1080p30", 1920, 1080, 1000, 30000, dl::kFieldDominanceProgressive});
  auto device = started(config, card);
  // The journal entry begins with the mode as eight hex digits, so the prefix is enough to
  // identify it.
  EXPECT_EQ(calls("EnableVideoOutput").at(0).substr(0, 8), fmt::format("{:08x}", dl::fourCC("Hp30")));
  EXPECT_EQ(device->rec2020Output(), true);
  EXPECT_TRUE(device->supportsHDRMetadata());
  EXPECT_TRUE(device->supportsDisplayMode(kMode25p, DeckLinkPixelFormat::yuv10));
  EXPECT_FALSE(device->usesRGB10Output());
  EXPECT_EQ(device->start().error().kind, Kind::alreadyRunning);
  // The missing mode is logged as -1, and fmt is the v210 code written as a decimal number.
  EXPECT_TRUE(log.contains("DeckLink output configured: mode=-1 fmt=1983000880"));
  EXPECT_TRUE(log.contains("DeckLink output started on Out"));

  // An invalid time means the frame carries no position of its own, and it is still accepted.
  EXPECT_EQ(device->schedule(bridgePicture(), platform::MediaTime::invalid(), std::nullopt, {}, false), true);
  device->stop();
  // The repeated stop must be harmless: the counters checked below still show the one scheduled
  // frame.
  device->stop();
  EXPECT_TRUE(log.contains("DeckLink output stopped. Scheduled: 1, Dropped: 0"));
  EXPECT_FALSE(device->isRunning());
  // After a stop the counters and the last Rec.2020 state stay readable, whereas questions about
  // the card's abilities answer false. Scheduling gives a plain false, not an error.
  EXPECT_EQ(device->statistics().scheduled, 1u);
  EXPECT_EQ(device->rec2020Output(), true);
  EXPECT_FALSE(device->supportsHDRMetadata());
  EXPECT_FALSE(device->supportsDisplayMode(kMode25p, DeckLinkPixelFormat::yuv10));
  EXPECT_EQ(device->schedule(bridgePicture(), ticks25(0), std::nullopt, {}, false), false);

  // Started again: a new bridge, counters from zero.
  ASSERT_TRUE(device->start().has_value());
  // Zeroed by the new start and not by the stop, so a client can read the totals of a finished run
  // until it starts another.
  EXPECT_EQ(device->statistics().scheduled, 0u);
}

// Rec.2020 signalling on the connector is treated as optional: the start goes on without it,
// unlike the refused connector or mode in the failure table.
TEST_F(OutputDeviceTest, ARefusedRec2020SwitchOnlyWarns) {
  auto config = outputConfig();
  config.enableRec2020Output = true;
  auto card = outputCard();
  card.configuration[kItemRec2020].fails = true;
  auto device = started(config, card);
  EXPECT_TRUE(device->isRunning());
  // Empty and not false, because the card never accepted a value and its state is therefore
  // unknown.
  EXPECT_EQ(device->rec2020Output(), std::nullopt);
  EXPECT_TRUE(
      log.contains("DeckLink device did not accept Rec.2020 output=true; frame metadata will still carry the "
                   "requested colorspace"));
  // The false here reports that the card refused the call. It is not the value that was passed in.
  EXPECT_FALSE(device->setRec2020Output(false));
}

// Uses no fixture, because the devices here are created without a card and must find one through
// the runtime of the process.
TEST(DeckLinkOutputDeviceDiscovery, TheFirstOutputCardOfTheProcessIsUsed) {
  auto api = std::make_shared<dl::SimulatedDeckLink>();
  // Kept in a variable so that the installation lasts for the whole test.
  const auto installed = dl::DeckLinkRuntime::install(api);
  auto none = DeckLinkOutputDevice::create(outputConfig());
  // Creating a device without any card succeeds; the lack of one shows up at start.
  EXPECT_EQ(none->start().error().kind, Kind::deviceNotFound);
  EXPECT_TRUE(DeckLinkOutputDevice::availableOutputDevices().empty());

  // An input-only card is added first, so taking simply the first card in the list would fail the
  // checks below.
  auto input = outputCard();
  input.displayName = "In";
  input.hasOutput = false;
  input.hasInput = true;
  api->addDevice(input);
  auto output = outputCard();
  // A bit mask of connectors: 1, 2 and 32 are each reported as a separate entry, in rising order.
  output.videoOutputConnections = 1 | 2 | 32;
  api->addDevice(output);
  const auto devices = DeckLinkOutputDevice::availableOutputDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].displayName(), "Out");
  EXPECT_EQ(DeckLinkOutputDevice::outputConnections(devices[0]),
            (std::vector<DeckLinkOutputDevice::OutputConnection>{{"SDI", 1}, {"HDMI", 2}, {"S-Video", 32}}));
  EXPECT_EQ(DeckLinkOutputDevice::supportedDisplayModes(devices[0]).size(), output.modes.size());
  EXPECT_TRUE(DeckLinkOutputDevice::supportedDisplayModes(QELDeckLinkDevice(api->device(0))).empty());

  auto chosen = DeckLinkOutputDevice::create(outputConfig());
  // There is no fixture to supply the capture here, so it is made by hand just before the start
  // whose line is checked.
  LogCapture log;
  ASSERT_TRUE(chosen->start().has_value());
  EXPECT_TRUE(log.contains("DeckLink output started on Out"));
}

// --- video ---

TEST_F(OutputDeviceTest, SchedulingCountsWhatTheCardTookAndDropped) {
  auto device = started();
  const auto picture = bridgePicture();
  EXPECT_EQ(device->schedule(picture, ticks25(0), std::nullopt, {}, false), true);
  // The clock is not running yet, so the first frame still waits on the card and its buffer cannot
  // be queued a second time. The refusal is a plain false and adds nothing to the scheduled count.
  EXPECT_EQ(device->schedule(picture, ticks25(1000), std::nullopt, {}, false), false);  // the same buffer
  EXPECT_EQ(device->statistics().scheduled, 1u);

  // The clock starts with the third frame; a frame for a slot already on air
  // is late: not scheduled and not dropped.
  for (int i = 1; i < 3; ++i)
    EXPECT_EQ(device->schedule(bridgePicture(), ticks25(i * 1000), std::nullopt, {}, true), true);
  // Moves the card by 5000/25000 s, five frames of 1000 ticks, so the slot at 4000 has already
  // begun when the next frame asks for it.
  sim.advance(5000, 25000);
  EXPECT_EQ(device->schedule(bridgePicture(), ticks25(4000), std::nullopt, {}, false), false);
  auto statistics = device->statistics();
  EXPECT_EQ(statistics.scheduled, 3u);
  EXPECT_EQ(statistics.dropped, 0u);
  EXPECT_EQ(statistics.late, 1u);

  // Six waiting frames fill the queue.
  for (int i = 0; i < 6; ++i)
    (void)device->schedule(bridgePicture(), ticks25((10 + i) * 1000), std::nullopt, {}, false);
  // The six frames before it occupy 10000 to 15000 and none has played, so this seventh is
  // refused. A full queue is an error and counts as a drop, unlike the late frame above, which was
  // neither.
  const auto full = device->schedule(bridgePicture(), ticks25(20000), std::nullopt, {}, false);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, Kind::queueFull);
  EXPECT_EQ(device->statistics().dropped, 1u);
  EXPECT_EQ(device->statistics().buffered, 6u);

  sim.injectFailure("ScheduleVideoFrame", dl::kResultFail);
  // One second is 25 frames, taking the clock from 5000 to 30000 ticks. The six waiting frames
  // have played by then, so the queue has room and the injected card failure is what the next call
  // meets. Without this step it would report a full queue again.
  sim.advance(std::chrono::seconds(1));
  const auto failed = device->schedule(bridgePicture(), ticks25(100000), std::nullopt, {}, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), DeckLinkOutputError::scheduleFailed("Failed to schedule video frame"));
  statistics = device->statistics();
  // One drop from the full queue and one from the refused card call.
  EXPECT_EQ(statistics.dropped, 2u);
  EXPECT_GT(device->hardwareTiming()->streamTime.value, 0);
  EXPECT_EQ(device->hardwareTiming()->frameDuration, platform::MediaTime(1000, 25000));
}

TEST_F(OutputDeviceTest, FrameColourFollowsThePerFrameDescription) {
  auto device = started();
  sim.keepFrameBytes(false);
  const auto pq = OutputHDRMetadata::testSignal(OutputHDRMetadata::kPQ);
  // Standing metadata for frames that bring no description of their own; the first row of the
  // table relies on it.
  device->setHDRMetadata(OutputHDRMetadata::testSignal(OutputHDRMetadata::kHLG));
  EXPECT_TRUE(log.contains("HDR metadata set: EOTF=3"));
  // Each row is one frame: the colour passed in, the transfer code and HDR flag expected on air,
  // and the Rec.2020 state of the card right after the frame was scheduled.
  struct Frame {
    DeckLinkOutputFrameColor color;
    double eotf;  // on air, -1 for none
    bool hdr;
    std::optional<bool> rec2020After;
  } frames[] = {
      {{}, 3, true, false},         // the standing metadata
      {{true, pq}, 2, true, true},  // exactly the frame's, and Rec.2020 on
      {{true, OutputHDRMetadata::make(0, std::nullopt, std::nullopt, std::nullopt)}, -1, false, true},  // plain SDR
      {{false, std::nullopt}, -1, false, false},
  };
  for (std::size_t i = 0; i < std::size(frames); ++i) {
    EXPECT_EQ(device->schedule(bridgePicture(), ticks25(static_cast<std::int64_t>(i) * 1000), std::nullopt,
                               frames[i].color, true),
              true);
    // Read inside the loop, because each frame may switch the card's setting and only the state
    // directly after its own call belongs to it.
    EXPECT_EQ(device->rec2020Output(), frames[i].rec2020After) << i;
  }
  // Four frames of 1000 ticks each, so all of them have gone on air before they are read back.
  sim.advance(4000, 25000);
  const auto aired = sim.airedFrames(0);
  ASSERT_EQ(aired.size(), std::size(frames));
  for (std::size_t i = 0; i < aired.size(); ++i) {
    const bool hdr = (aired[i].flags & bridge_values::kFrameContainsHDRMetadata) != 0;
    EXPECT_EQ(hdr, frames[i].hdr) << i;
    const auto eotf = aired[i].metadata.find(bridge_values::kMetadataEOTF);
    // A frame without the entry counts as -1, which no real code uses, so a missing value and a
    // value of 0 cannot be confused.
    EXPECT_EQ(eotf == aired[i].metadata.end() ? -1.0 : eotf->second, frames[i].eotf) << i;
  }
  device->clearHDRMetadata();
  // Tick 9000 lies ahead of the clock at 4000, so the frame is not late and shows that scheduling
  // works on after the metadata is cleared.
  EXPECT_EQ(device->schedule(bridgePicture(), ticks25(9000), std::nullopt, {}, false), true);
}

TEST_F(OutputDeviceTest, TimecodeOutsideThirtyTwoBitsGoesOutWithoutTimecode) {
  auto config = outputConfig();
  config.embeddedTimecodeMode = DeckLinkEmbeddedTimecodeMode::rp188;
  auto device = started(config);
  sim.clearJournal();
  const DeckLinkTimecodeComponents valid{1, 2, 3, 4, false};
  // Two to the power of 40 hours does not fit the 32-bit field and would lose its upper bits if it
  // were simply narrowed.
  const DeckLinkTimecodeComponents huge{std::int64_t{1} << 40, 0, 0, 0, false};
  EXPECT_EQ(device->schedule(bridgePicture(), ticks25(0), valid, {}, false), true);
  EXPECT_EQ(device->schedule(bridgePicture(), ticks25(1000), huge, {}, false), true);
  EXPECT_EQ(device->schedule(bridgePicture(), ticks25(2000), huge, {}, false), true);
  // Three frames were accepted but one timecode call was made: the two oversized ones go out
  // without it instead of being refused.
  EXPECT_EQ(calls("SetTimecodeFromComponents").size(), 1u);
  int warnings = 0;
  // Each matching line adds one. Two frames had the bad timecode, yet a single warning is
  // expected, so a steady stream of them does not flood the log.
  for (const auto& line : log.lines()) warnings += line.find("out of range") != std::string::npos;
  EXPECT_EQ(warnings, 1);
}

// The maximum is kept within 1 to 65535 and the minimum within 0.0001 to 6.5535. Here the raw
// maximum is 0 and the raw minimum 100000, so each runs into the bound on its far side: 1.0 and
// 6.5535.
TEST(DeckLinkOutputDeviceMetadata, ConversionClampsTheMasteringLuminance) {
  color::MasteringDisplayInfo display{color::DisplayPrimaries::rec2020, color::WhitePoint{0.3127, 0.329}, 0, 100000};
  const auto dark = DeckLinkOutputDevice::bridgeMetadata(2, display, 1000, 400);
  EXPECT_EQ(dark.eotf, 2);
  EXPECT_EQ(dark.colorspace, dl::fourCC("2020"));
  EXPECT_TRUE(dark.hasMasteringDisplay);
  EXPECT_DOUBLE_EQ(dark.maxDisplayMasteringLuminance, 1.0);
  EXPECT_DOUBLE_EQ(dark.minDisplayMasteringLuminance, 6.5535);
  EXPECT_DOUBLE_EQ(dark.redPrimaryX, color::DisplayPrimaries::rec2020.redX);
  EXPECT_DOUBLE_EQ(dark.whitePointY, 0.329);
  EXPECT_EQ(dark.maxContentLightLevel, 1000.0);
  EXPECT_EQ(dark.maxFrameAverageLightLevel, 400.0);

  // The opposite ends: a huge maximum stops at 65535 and a zero minimum is raised to 0.0001. The
  // absent light levels stay absent and do not become zero.
  display.maxLuminance = 4'000'000'000u;
  display.minLuminance = 0;
  const auto bright = DeckLinkOutputDevice::bridgeMetadata(3, display, std::nullopt, std::nullopt);
  EXPECT_DOUBLE_EQ(bright.maxDisplayMasteringLuminance, 65535.0);
  EXPECT_DOUBLE_EQ(bright.minDisplayMasteringLuminance, 0.0001);
  EXPECT_FALSE(bright.maxContentLightLevel.has_value());

  // Codes other than the two HDR ones converted above yield an entirely empty description, equal
  // to a default-built one.
  for (const std::uint8_t code : {0, 4, 255}) {
    const auto sdr = DeckLinkOutputDevice::bridgeMetadata(code, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(sdr, QELHDRMetadata{}) << int{code};
  }
}

}  // namespace
}  // namespace qel::capture::device_test
