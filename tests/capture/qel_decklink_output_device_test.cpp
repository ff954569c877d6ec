/*
 * Checks the output bridge's video side against a simulated DeckLink card: choosing slots, packing
 * and tagging frames, starting and stopping, and reporting what became of each frame. A bridge is
 * opened on a card, started in a mode and fed pictures; once three are queued the clock can start,
 * and advancing the simulated time puts frames on air. Results are read in three places: the
 * bridge's counters and errors, the journal of driver calls, and the frames the card recorded as
 * aired. Times are in ticks of 1/25000 second, so a 25p frame lasts 1000. Failures are injected by
 * driver call name and stay in force until cleared, so their place among the steps matters.
 */
#include "capture/decklink/qel_decklink_output_device.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "capture/decklink/qel_gpu_converter.hpp"
#include "decklink_output_bridge_fixture.hpp"
#include "log_capture.hpp"
#include "pattern_frames.hpp"

namespace qel::capture::bridge_test {
namespace {

namespace p = platform;

const std::string kYUVModeText =
    "This DeckLink device does not support the selected display mode and pixel format. Choose an output mode that "
    "matches the stream resolution and frame rate.";

TEST_F(BridgeTest, CreationNeedsOutputAndConfiguration) {
  // Pointers to members switch off one capability at a time, so that each is shown to be needed by
  // itself.
  for (auto lacking : {&dl::SimulatedDeviceDescription::hasOutput, &dl::SimulatedDeviceDescription::hasConfiguration}) {
    auto card = bridgeCard();
    card.*lacking = false;
    EXPECT_EQ(QELDeckLinkOutputDevice::create(QELDeckLinkDevice(sim.device(sim.addDevice(card)))), nullptr);
  }
  ASSERT_NE(open(), nullptr);
  EXPECT_TRUE(bridge->supportsHDRMetadata());
  EXPECT_FALSE(bridge->isPlaying());
  const auto modes = bridge->getSupportedDisplayModes();
  ASSERT_EQ(modes.size(), 5u);
  EXPECT_EQ(modes[1].displayMode, kMode5994p);
  EXPECT_FALSE(modes[3].isProgressive);
  // An unreadable mode list comes back empty, not as an error.
  sim.injectFailure("GetDisplayModeIterator", dl::kResultFail);
  EXPECT_TRUE(bridge->getSupportedDisplayModes().empty());
}

// A timestamp is rounded to the nearest 1000-tick slot: 1500 goes to 2000 and 1499 to 1000. Slots
// are handed out forwards only, so after 2000 an offer for 1000 is skipped just like a second one
// for 2000. A time that is not finite asks for the next free slot. Negative times are skipped and
// not rounded up to 0, and they use up no slot.
TEST_F(BridgeTest, TimestampsChooseTheSlot) {
  // Marks an offer that is accepted but not scheduled.
  constexpr auto kNone = std::numeric_limits<std::int64_t>::min();
  const struct {
    const char* name;
    std::vector<std::pair<p::MediaTime, std::int64_t>> offers;  // timestamp, display time or kNone
  } cases[] = {
      {"an exact half rounds up", {{ticks25(1500), 2000}}},
      {"just below the half", {{ticks25(1499), 1000}}},
      {"below half a frame", {{ticks25(499), 0}}},
      {"another time scale", {{p::MediaTime(3, 25), 3000}}},
      {"a used slot", {{ticks25(2000), 2000}, {ticks25(1000), kNone}, {ticks25(2000), kNone}}},
      {"an invalid time takes the next slot", {{ticks25(3000), 3000}, {p::MediaTime::invalid(), 4000}}},
      {"an infinite time takes the next slot", {{p::MediaTime::positiveInfinity(), 0}}},
      {"negative", {{ticks25(-1), kNone}, {p::MediaTime::invalid(), 0}}},
      {"beyond the timeline", {{p::MediaTime(std::numeric_limits<std::int64_t>::max(), 1), kNone}}},
      {"the first slot past the timeline's end",
       {{ticks25(std::numeric_limits<std::int64_t>::max() / 1000 * 1000), kNone}}},
  };
  open();
  for (const auto& c : cases) {
    // Starting anew puts the slots back to 0, so the cases share one bridge without affecting each
    // other.
    start();
    sim.clearJournal();
    std::vector<std::string> expected;
    for (const auto& [timestamp, displayTime] : c.offers) {
      // Skipping is not a failure: the call succeeds for slots already used and times off the
      // timeline as well, so the journal alone tells the difference.
      EXPECT_TRUE(bridge->scheduleVideoFrame(bridgePicture(), timestamp).has_value()) << c.name;
      if (displayTime != kNone) expected.push_back(fmt::format("ScheduleVideoFrame {} 1000 25000", displayTime));
    }
    EXPECT_EQ(calls({"ScheduleVideoFrame"}), expected) << c.name;
    bridge->stopPlayback();
  }
}

// Offering the picture of the last call again succeeds but uses no slot, although its timestamp
// names a new one: one frame is counted and the next time stays at 1000.
TEST_F(BridgeTest, TheSamePictureTwiceIsScheduledOnce) {
  start();
  const auto picture = bridgePicture();
  EXPECT_TRUE(bridge->scheduleVideoFrame(picture, ticks25(0)).has_value());
  EXPECT_TRUE(bridge->scheduleVideoFrame(picture, ticks25(1000)).has_value());
  EXPECT_EQ(bridge->scheduledVideoFrameCount(), 1u);
  EXPECT_EQ(bridge->nextVideoFrameTime(), p::MediaTime(1000, 25000));
}

TEST_F(BridgeTest, TheQueueLimitHoldsOnlyOnceTheClockRuns) {
  start();
  // Before the clock runs nothing leaves the queue, and the frames needed to start must fit in
  // whatever their number.
  scheduleFrames(7);  // no limit yet
  startClock();
  const auto refused = bridgePicture();
  EXPECT_EQ(bridge->scheduleVideoFrame(refused, p::MediaTime::invalid()).error(),
            bridgeError(14, "Output queue full - frame dropped"));
  // Remembered as the last picture: offered again, it is no new frame.
  EXPECT_TRUE(bridge->scheduleVideoFrame(refused, p::MediaTime::invalid()).has_value());
  // The repeated offer succeeded without adding a frame.
  EXPECT_EQ(bridge->scheduledVideoFrameCount(), 7u);
  // Two frames on air leave five queued: room again.
  sim.advance(2000, 25000);
  EXPECT_EQ(bridge->bufferedVideoFrameCount(), 5u);
  EXPECT_TRUE(bridge->scheduleVideoFrame(bridgePicture(), p::MediaTime::invalid()).has_value());
  // Seven from before the clock and one now; neither the refused picture nor its repeat is
  // counted.
  EXPECT_EQ(bridge->scheduledVideoFrameCount(), 8u);
  EXPECT_EQ(bridge->completedFrameCount(), 2u);
}

// v210 packs 48 pixels into 128 bytes and rounds rows up to whole groups: 1920 pixels are 40
// groups or 5120 bytes, 1280 need 27 groups or 3456. 2vuy takes two bytes a pixel, so 1280 give
// 2560. For r210 the expected size is the one the simulated card computes.
TEST_F(BridgeTest, FramesHaveTheRowBytesOfTheirFormat) {
  const struct {
    std::uint32_t format;
    int width;
    p::FourCharCode source;
    std::int64_t rowBytes;
  } cases[] = {
      {kV210, 1920, dl::fourCC("420v"), 5120},
      {kV210, 1280, dl::fourCC("420v"), 3456},
      {k2VUY, 1280, dl::fourCC("420v"), 2560},
      {kR210, 1920, dl::fourCC("x444"), dl::simulatedRowBytes(kR210, 1920)},
      {kR210, 1000, dl::fourCC("x444"), dl::simulatedRowBytes(kR210, 1000)},
  };
  // RGB output needs an SDI connection and a card with a 4:4:4 setting, so both are in place
  // before the RGB cases start.
  auto card = bridgeCard();
  card.configuration[kItem444] = {1};
  open(card);
  ASSERT_TRUE(bridge->setVideoOutputConnection(1));
  for (const auto& c : cases) {
    start(kMode25p, c.format);
    sim.clearJournal();
    EXPECT_TRUE(bridge->scheduleVideoFrame(bridgePicture(c.width, 2, c.source), ticks25(0)).has_value());
    EXPECT_EQ(calls({"CreateVideoFrame"}), std::vector<std::string>{fmt::format("CreateVideoFrame {} 2 {} {:08x} 0",
                                                                                c.width, c.rowBytes, c.format)});
    bridge->stopPlayback();
  }
  // A width the card has no 'r210' frame for.
  start(kMode25p, kR210);
  // The row size for RGB is asked of the driver, so a width it cannot answer for ends in an error
  // before anything is scheduled.
  sim.injectFailure("RowBytesForPixelFormat", dl::kResultFail);
  EXPECT_EQ(bridge->scheduleVideoFrame(bridgePicture(64, 2, dl::fourCC("x444")), ticks25(0)).error(),
            bridgeError(15, "Could not allocate a 10-bit RGB DeckLink frame for this width."));
}

// Error 15 stands for an output format the bridge cannot fill, error 16 for a picture that does
// not suit the output. RGB output takes 10-bit 4:4:4 SDR alone, so 4:2:0 sources and HDR metadata
// get the same text.
TEST_F(BridgeTest, RefusesWhatCannotGoOnAir) {
  auto hdr = pqMetadata();
  const struct {
    const char* name;
    std::uint32_t outputFormat;
    p::FourCharCode source;
    std::optional<QELHDRMetadata> metadata;
    BridgeError error;
  } cases[] = {
      {"an output format the bridge cannot pack", dl::fourCC("BGRA"), dl::fourCC("420v"), std::nullopt,
       bridgeError(15, "Unsupported DeckLink output pixel format.")},
      {"a source the converter cannot read", kV210, dl::fourCC("BGRA"), std::nullopt,
       bridgeError(16, "Unsupported source pixel format for DeckLink output")},
      {"RGB from 4:2:0", kR210, dl::fourCC("x420"), std::nullopt,
       bridgeError(16, "RGB SDI output requires 10-bit 4:4:4 SDR video. Select YUV for this source.")},
      {"RGB with an HDR transfer", kR210, dl::fourCC("x444"), hdr,
       bridgeError(16, "RGB SDI output requires 10-bit 4:4:4 SDR video. Select YUV for this source.")},
  };
  auto card = bridgeCard();
  card.configuration[kItem444] = {1};
  open(card);
  ASSERT_TRUE(bridge->setVideoOutputConnection(1));
  // Not started yet: this check comes before the ones on formats.
  EXPECT_EQ(bridge->scheduleVideoFrame(bridgePicture(), ticks25(0)).error(), bridgeError(6, "Playback not started"));
  for (const auto& c : cases) {
    // The start itself accepts even the format that cannot be packed; the refusal comes with the
    // first frame.
    start(kMode25p, c.outputFormat);
    EXPECT_EQ(bridge->scheduleVideoFrame(bridgePicture(64, 2, c.source), ticks25(0), c.metadata).error(), c.error)
        << c.name;
    EXPECT_EQ(bridge->scheduledVideoFrameCount(), 0u) << c.name;
    bridge->stopPlayback();
  }
  // The journal was not cleared between cases, so this covers the whole test.
  EXPECT_TRUE(sim.callsNamed("ScheduleVideoFrame").empty());
}

// The last number of each write holds flags: 1 for drop frame, 2 for the field mark. At 59.94p a
// frame number is halved to fit the 30-frame count: 6 becomes 3 in 'rpv1', 7 becomes 3 in 'rp12'
// with the field mark. Cards with high-frame-rate timecode also get the full number in 'rphr',
// written first. Interlaced modes write both fields with the same number. 120p has no such halved
// form, so without 'rphr' the frame is refused.
TEST_F(BridgeTest, EmbeddedTimecodeFollowsModeAndRate) {
  const std::string kRejected = "The DeckLink device rejected embedded timecode for this output mode";
  const struct {
    const char* name;
    std::int64_t mode;
    bool highFrameRate;
    std::int32_t timecodeMode;
    int frame;
    bool dropFrame;
    std::vector<std::string> writes;
    std::optional<std::string> error;
  } cases[] = {
      {"25p", kMode25p, false, 1, 5, false, {timecodeCall("rpv1", 5, 0)}, {}},
      {"59.94p even frame", kMode5994p, false, 1, 6, false, {timecodeCall("rpv1", 3, 0)}, {}},
      {"59.94p odd frame", kMode5994p, false, 1, 7, true, {timecodeCall("rp12", 3, 3)}, {}},
      {"59.94p even frame, high frame rate",
       kMode5994p,
       true,
       1,
       6,
       false,
       {timecodeCall("rphr", 6, 0), timecodeCall("rpv1", 3, 0)},
       {}},
      {"59.94p odd frame, high frame rate",
       kMode5994p,
       true,
       1,
       7,
       false,
       {timecodeCall("rphr", 7, 0), timecodeCall("rp12", 3, 2)},
       {}},
      {"120p, high frame rate", kMode120p, true, 1, 100, false, {timecodeCall("rphr", 100, 0)}, {}},
      {"120p without it", kMode120p, false, 1, 100, false, {}, kRejected},
      {"interlaced 29.97", kMode2997i, false, 1, 5, true, {timecodeCall("rpv1", 5, 1), timecodeCall("rp12", 5, 3)}, {}},
      {"VITC", kMode5994p, true, 2, 7, false, {timecodeCall("vitc", 7, 0)}, {}},
      {"off", kMode25p, false, 0, 5, false, {}, {}},
  };
  for (const auto& c : cases) {
    auto card = bridgeCard();
    card.supportsHighFrameRateTimecode = c.highFrameRate;
    open(card);
    // Set before the start, because the flags video output is enabled with depend on it.
    bridge->setEmbeddedTimecodeMode(c.timecodeMode);
    start(c.mode);
    sim.clearJournal();
    // The timecode is 01:02:03 with the frame number and drop-frame mark of the case.
    const auto scheduled =
        bridge->scheduleVideoFrame(bridgePicture(), ticks25(0), std::nullopt, 1, 2, 3, c.frame, c.dropFrame);
    EXPECT_EQ(calls({"SetTimecodeFromComponents"}), c.writes) << c.name;
    if (c.error) {
      EXPECT_EQ(scheduled.error(), bridgeError(18, *c.error)) << c.name;
      // A frame whose timecode was refused does not go out without it.
      EXPECT_TRUE(sim.callsNamed("ScheduleVideoFrame").empty()) << c.name;
    } else {
      EXPECT_TRUE(scheduled.has_value()) << c.name;
    }
    bridge->stopPlayback();
  }
}

TEST_F(BridgeTest, TimecodeOutputFlagsAndRejections) {
  // Timecode mode 0 enables the output with flags 0, mode 1 with 4 and mode 2 with 2.
  for (auto [mode, flags] : {std::pair{0, 0}, {1, 4}, {2, 2}}) {
    open();
    bridge->setEmbeddedTimecodeMode(mode);
    start();
    // The loop does not clear the journal, so the latest call is the one from this start.
    EXPECT_EQ(calls({"EnableVideoOutput"}).back(), fmt::format("EnableVideoOutput {:08x} {}", kMode25p, flags));
  }
  // No timecode without hours.
  sim.clearJournal();
  EXPECT_TRUE(bridge->scheduleVideoFrame(bridgePicture(), ticks25(0), std::nullopt, -1, 2, 3, 4, false));
  EXPECT_TRUE(calls({"SetTimecodeFromComponents"}).empty());

  auto card = bridgeCard();
  card.supportsHighFrameRateTimecode = true;
  open(card);
  bridge->setEmbeddedTimecodeMode(1);
  start(kMode5994p);
  // Frame 4 would also fit 'rpv1', but the failed high-frame-rate write is enough to refuse the
  // picture, and with a text of its own.
  sim.injectFailure("SetTimecodeFromComponents", dl::kResultFail);
  EXPECT_EQ(bridge->scheduleVideoFrame(bridgePicture(), ticks25(0), std::nullopt, 1, 2, 3, 4, false).error(),
            bridgeError(18, "The DeckLink device rejected ST 12-3 high-frame-rate timecode"));
  EXPECT_EQ(bridge->scheduledVideoFrameCount(), 0u);
}

// Frames come from a pool and are used again, so a timecode written for an earlier picture would
// go on air with a later one unless it is cleared. Each timecode mode clears just its own formats,
// and with timecode off nothing is touched.
TEST_F(BridgeTest, OldTimecodesAreClearedInOrder) {
  const struct {
    std::int32_t mode;
    std::vector<std::string> clears;
  } cases[] = {
      {1,
       {fmt::format("SetTimecode {:08x}", bridgeCode("rphr")), fmt::format("SetTimecode {:08x}", bridgeCode("rpv1")),
        fmt::format("SetTimecode {:08x}", bridgeCode("rp12")), fmt::format("SetTimecode {:08x}", bridgeCode("rplt"))}},
      {2,
       {fmt::format("SetTimecode {:08x}", bridgeCode("vitc")), fmt::format("SetTimecode {:08x}", bridgeCode("vit2"))}},
      {0, {}},
  };
  for (const auto& c : cases) {
    open();
    bridge->setEmbeddedTimecodeMode(c.mode);
    start();
    sim.clearJournal();
    // Even without a timecode for this frame: the frame may carry one.
    EXPECT_TRUE(bridge->scheduleVideoFrame(bridgePicture(), ticks25(0)).has_value());
    auto expected = c.clears;
    EXPECT_EQ(calls({"SetTimecode"}), expected);
  }
}

// The primaries tag decides where it is one the bridge maps; SMPTE C and EBU 3213 mean 'r601' at
// any width, here 1920. P3 or no tag falls back to the width: up to 720 is 'r601', from 721
// 'r709'. With the Rec.709 transform on, the pixels are converted, so the source's tag no longer
// counts.
TEST_F(BridgeTest, SdrFramesAreTaggedWithTheSourceColourspace) {
  const struct {
    const char* name;
    std::optional<std::string_view> primaries;
    int width;
    bool transform;
    std::string_view colourspace;
  } cases[] = {
      {"BT.2020", p::kCVImageBufferColorPrimaries_ITU_R_2020, 64, false, "2020"},
      {"BT.709", p::kCVImageBufferColorPrimaries_ITU_R_709_2, 64, false, "r709"},
      {"SMPTE C", p::kCVImageBufferColorPrimaries_SMPTE_C, 1920, false, "r601"},
      {"EBU 3213", p::kCVImageBufferColorPrimaries_EBU_3213, 1920, false, "r601"},
      {"P3 at 720", p::kCVImageBufferColorPrimaries_P3_D65, 720, false, "r601"},
      {"none at 720", std::nullopt, 720, false, "r601"},
      {"none at 721", std::nullopt, 721, false, "r709"},
      {"transform on", p::kCVImageBufferColorPrimaries_ITU_R_2020, 64, true, "r709"},
  };
  open();
  for (const auto& c : cases) {
    bridge->setRec709TransformEnabled(c.transform);
    start();
    // The journal then holds the writes of one frame, and the comparison below shows that SDR
    // writes the colourspace and no other metadata.
    sim.clearJournal();
    auto picture = bridgePicture(c.width, 2);
    if (c.primaries) picture->attachments().set(p::kCVImageBufferColorPrimariesKey, std::string(*c.primaries));
    EXPECT_TRUE(bridge->scheduleVideoFrame(picture, ticks25(0)).has_value()) << c.name;
    EXPECT_EQ(calls({"SetInt", "SetFloat"}),
              std::vector<std::string>{
                  fmt::format("SetInt {:08x} {}", bridgeCode("cspc"), static_cast<double>(bridgeCode(c.colourspace)))})
        << c.name;
    bridge->stopPlayback();
  }
  // A failed write only logs.
  start();
  // In SDR the picture still goes out when its tag cannot be written, unlike HDR, where the same
  // trouble refuses the frame.
  sim.injectFailure("SetInt", dl::kResultFail);
  EXPECT_TRUE(bridge->scheduleVideoFrame(bridgePicture(), ticks25(0)).has_value());
}

TEST_F(BridgeTest, HdrFramesCarryTheirMetadataItems) {
  open();
  start();
  EXPECT_TRUE(bridge->scheduleVideoFrame(bridgePicture(), ticks25(0), pqMetadata()).has_value());
  // 64 pixels of v210 need two groups of 48, so 256 bytes a row. The last number is the frame's
  // flags, 2 for a frame with HDR metadata.
  EXPECT_EQ(calls({"CreateVideoFrame"}).back(), fmt::format("CreateVideoFrame 64 4 256 {:08x} 2", kV210));
  // Together with the HDR frame that makes the three the clock needs.
  scheduleFrames(2);
  startClock();
  // One frame duration, which puts just the HDR frame on air.
  sim.advance(1000, 25000);
  const auto aired = sim.airedFrames(index);
  ASSERT_EQ(aired.size(), 1u);
  const auto hdr = pqMetadata();
  // The whole map is compared, so an item too many fails as well as one left out. An 'eotf' of 2
  // is PQ.
  const std::map<dl::ItemId, double> expected{
      {bridgeCode("eotf"), 2},
      {bridgeCode("cspc"), bridgeCode("2020")},
      {bridgeCode("hdrx"), hdr.redPrimaryX},
      {bridgeCode("hdry"), hdr.redPrimaryY},
      {bridgeCode("hdgx"), hdr.greenPrimaryX},
      {bridgeCode("hdgy"), hdr.greenPrimaryY},
      {bridgeCode("hdbx"), hdr.bluePrimaryX},
      {bridgeCode("hdby"), hdr.bluePrimaryY},
      {bridgeCode("hdwx"), hdr.whitePointX},
      {bridgeCode("hdwy"), hdr.whitePointY},
      {bridgeCode("hdml"), 1000},
      {bridgeCode("hmil"), 0.0001},
      {bridgeCode("mcll"), 1000},
      {bridgeCode("fall"), 400},
  };
  EXPECT_EQ(aired[0].metadata, expected);
  EXPECT_EQ(aired[0].flags, 2u);
}

// HDR must be signalled or not sent: a picture with HDR metadata is refused with error 20 both
// when the card has no support and when a write fails, since its pixels would be shown with the
// wrong transfer.
TEST_F(BridgeTest, MetadataThatCannotBeWritten) {
  const test_support::LogCapture log(deckLinkBridgeLogger());
  auto noHDR = bridgeCard();
  noHDR.supportsHDRMetadata = false;
  open(noHDR);
  start();
  EXPECT_EQ(bridge->scheduleVideoFrame(bridgePicture(), ticks25(0), pqMetadata()).error(),
            bridgeError(20, "This output cannot signal the HDR transfer function."));

  open();
  start();
  sim.injectFailure("QueryMetadataExtensions", dl::kResultFail);
  // Twice, to show that the error comes back for each frame while the log line below does not.
  for (int frame = 0; frame < 2; ++frame) {
    EXPECT_EQ(bridge->scheduleVideoFrame(bridgePicture(), ticks25(0), pqMetadata()).error(),
              bridgeError(20, "DeckLink could not write the HDR frame metadata."));
  }
  // SDR goes on without metadata.
  EXPECT_TRUE(bridge->scheduleVideoFrame(bridgePicture(), ticks25(0)).has_value());
  // Only the SDR picture counts; the two refused ones used no slot.
  EXPECT_EQ(bridge->scheduledVideoFrameCount(), 1u);
  sim.clearFailures();
  sim.injectFailure("SetFloat", dl::kResultFail, 3);
  EXPECT_EQ(bridge->scheduleVideoFrame(bridgePicture(), p::MediaTime::invalid(), pqMetadata()).error(),
            bridgeError(20, "DeckLink could not write the HDR frame metadata."));
  // Every write was still tried.
  EXPECT_EQ(sim.callsNamed("SetFloat").size(), 12u);
  // Once per bridge.
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"QELDeckLinkOutputDevice initialized - HDR support: NO",
                                      "QELDeckLinkOutputDevice initialized - HDR support: YES",
                                      "[QELDeckLink] Could not write output frame metadata (0x80004002)"}));
}

// A frame from the pool keeps the items written to it, so it may be used again only if the new
// picture overwrites each item it carries. PQ after SDR fits that; SDR after PQ would leave HDR
// values behind and needs a new frame. Float writes add up as ten for the mastering display and
// one for each light level in range, so PQ without a maximum content level makes 11. HLG writes
// none.
TEST_F(BridgeTest, PoolFramesAreReusedOnlyWithoutStaleItems) {
  const auto withItems = [](std::int64_t eotf, bool mastering, std::optional<double> cll, std::optional<double> fall) {
    // Starts from the complete PQ set, so that a case names just what differs.
    QELHDRMetadata hdr = pqMetadata();
    hdr.eotf = eotf;
    hdr.hasMasteringDisplay = mastering;
    hdr.maxContentLightLevel = cll;
    hdr.maxFrameAverageLightLevel = fall;
    return std::optional(hdr);
  };
  const std::optional<QELHDRMetadata> sdr;
  const struct {
    const char* name;
    std::optional<QELHDRMetadata> first, second;
    bool reused;
    std::size_t floatWrites;  // of the second frame
  } cases[] = {
      {"SDR after PQ with every item", withItems(2, true, 1000, 400), sdr, false, 0},
      {"PQ after SDR", sdr, withItems(2, true, 1000, 400), true, 12},
      {"PQ with fewer items", withItems(2, true, 1000, 400), withItems(2, true, std::nullopt, 400), false, 11},
      {"PQ with more items", withItems(2, false, 1000, std::nullopt), withItems(2, true, 1000, 400), true, 12},
      {"light levels out of range count as absent", withItems(2, false, 1000, 400), withItems(2, false, 0, 70000),
       false, 0},
      {"HLG carries only the transfer", withItems(3, true, 1000, 400), withItems(3, true, 1000, 400), true, 0},
      {"HLG after PQ with a light level", withItems(2, false, 1000, std::nullopt), withItems(3, false, 1000, 400),
       false, 0},
  };
  open();
  for (const auto& c : cases) {
    start();
    EXPECT_TRUE(bridge->scheduleVideoFrame(bridgePicture(), p::MediaTime::invalid(), c.first).has_value()) << c.name;
    // The first picture took slot 0 and these take 1 to 11 of the twelve, so the next one meets
    // the first frame again.
    scheduleFrames(11);  // round the pool to slot 0 again
    sim.clearJournal();
    EXPECT_TRUE(bridge->scheduleVideoFrame(bridgePicture(), p::MediaTime::invalid(), c.second).has_value()) << c.name;
    EXPECT_EQ(sim.callsNamed("CreateVideoFrame").empty(), c.reused) << c.name;
    // A reused frame has its HDR flag set afresh, while a new one gets its flags when it is
    // created.
    EXPECT_EQ(sim.callsNamed("SetFlags").size(), c.reused ? 1u : 0u) << c.name;
    EXPECT_EQ(sim.callsNamed("SetFloat").size(), c.floatWrites) << c.name;
    bridge->stopPlayback();
  }
  // A frame whose flags cannot be changed is made anew.
  start();
  // Fills the twelve slots, so the next picture has to reuse one and reaches the failing SetFlags.
  scheduleFrames(12);
  sim.injectFailure("SetFlags", dl::kResultFail);
  sim.clearJournal();
  scheduleFrames(1);
  EXPECT_EQ(sim.callsNamed("CreateVideoFrame").size(), 1u);
}

TEST_F(BridgeTest, ASizeChangeRebuildsThePool) {
  start();
  EXPECT_TRUE(bridge->scheduleVideoFrame(bridgePicture(64, 4), p::MediaTime::invalid()).has_value());
  EXPECT_TRUE(bridge->scheduleVideoFrame(bridgePicture(32, 4), p::MediaTime::invalid()).has_value());
  scheduleFrames(11);  // 64 × 4 again: rebuilt, then twelve slots
  // The pool makes a frame when its slot is first used: one at 64 × 4, one at 32 × 4 and eleven
  // after the change back, so 13. Had the first pool been kept, the return to 64 × 4 would have
  // needed fewer.
  EXPECT_EQ(sim.callsNamed("CreateVideoFrame").size(), 13u);
  EXPECT_EQ(bridge->scheduledVideoFrameCount(), 13u);
}

// A slot is used up only once the card has taken the frame. Each case fails at a later step of the
// same path, from creating the frame to scheduling it, and in none may the next time or the count
// move on.
TEST_F(BridgeTest, FailuresLeaveTheTimelineAlone) {
  start();
  scheduleFrames(1);
  const struct {
    const char* call;
    BridgeError error;
  } cases[] = {
      {"CreateVideoFrame", bridgeError(7, "Failed to create video frame")},
      {"QueryVideoBuffer", bridgeError(7, "Failed to access output frame buffer")},
      {"StartAccess", bridgeError(7, "Failed to access output frame buffer")},
      {"GetBytes", bridgeError(7, "Failed to access output frame buffer")},
      {"ScheduleVideoFrame", bridgeError(8, "Failed to schedule video frame")},
  };
  for (const auto& c : cases) {
    // A fresh size, so that the pool makes a frame.
    const auto picture = bridgePicture(48, 2);
    sim.injectFailure(c.call, dl::kResultFail);
    EXPECT_EQ(bridge->scheduleVideoFrame(picture, p::MediaTime::invalid()).error(), c.error) << c.call;
    sim.clearFailures();
    // Still the slot after the one frame scheduled at the top, free for the next picture.
    EXPECT_EQ(bridge->nextVideoFrameTime(), p::MediaTime(1000, 25000)) << c.call;
    EXPECT_EQ(bridge->scheduledVideoFrameCount(), 1u) << c.call;
  }
  // Access begun is ended (one StartAccess was refused).
  EXPECT_EQ(sim.callsNamed("StartAccess").size(), sim.callsNamed("EndAccess").size() + 1);
}

TEST_F(BridgeTest, AFrameForASlotAlreadyPlayingIsLate) {
  start();
  scheduleFrames(3);
  startClock();
  // Five frame durations, so the slot at 5000 begins at this very moment and is already too late
  // to fill.
  sim.advance(5000, 25000);
  EXPECT_EQ(bridge->scheduledStreamTime(25000), p::MediaTime(5000, 25000));
  EXPECT_EQ(bridge->scheduleVideoFrame(bridgePicture(), ticks25(5000)).error(),
            bridgeError(19, "Video frame missed its scheduled slot"));
  EXPECT_EQ(bridge->lateFrameCount(), 1u);
  // The late picture is counted as late and not as scheduled.
  EXPECT_EQ(bridge->scheduledVideoFrameCount(), 3u);
  // Without a timestamp there is no late check.
  EXPECT_TRUE(bridge->scheduleVideoFrame(bridgePicture(), p::MediaTime::invalid()).has_value());
  // The three frames ended at 3000, so that is the next slot, although the clock has passed it.
  EXPECT_EQ(calls({"ScheduleVideoFrame"}).back(), "ScheduleVideoFrame 3000 1000 25000");
  // One slot ahead of the clock is early enough.
  EXPECT_TRUE(bridge->scheduleVideoFrame(bridgePicture(), ticks25(6000)).has_value());
}

// Results arrive as numbers: 0 on time, 1 late, 2 dropped, and anything else as not completed,
// which moves no counter. The handler gets the raw number each time; the delegate gets an error 5
// with a text for everything but 0.
TEST_F(BridgeTest, CompletionsReachCountersDelegateAndHandler) {
  struct Recorder final : QELDeckLinkOutputDelegate {
    void outputDeviceDidEncounterError(QELDeckLinkOutputDevice&, const BridgeError& error) override {
      errors.push_back(error);
    }
    std::vector<BridgeError> errors;
  };
  const struct {
    std::uint32_t code;
    std::uint32_t completed, late, dropped;
    std::optional<std::string> text;
  } cases[] = {
      {0, 1, 0, 0, std::nullopt},          {1, 0, 1, 0, "Frame displayed late"}, {2, 0, 0, 1, "Frame dropped"},
      {3, 0, 0, 0, "Frame not completed"}, {7, 0, 0, 0, "Frame not completed"},
  };
  open();
  auto recorder = std::make_shared<Recorder>();
  bridge->setDelegate(recorder);
  std::vector<std::uint32_t> handled;
  bridge->setFrameCompletionHandler([&](std::uint32_t code) { handled.push_back(code); });
  for (const auto& c : cases) {
    start();  // counters back to 0
    recorder->errors.clear();
    handled.clear();
    // Called directly, so that numbers the simulated card would not send, such as 7, are covered
    // too.
    bridge->recordFrameCompletion(c.code);
    EXPECT_EQ(bridge->completedFrameCount(), c.completed) << c.code;
    EXPECT_EQ(bridge->lateFrameCount(), c.late) << c.code;
    EXPECT_EQ(bridge->droppedOnAirFrameCount(), c.dropped) << c.code;
    EXPECT_EQ(handled, std::vector<std::uint32_t>{c.code});
    const auto expected = c.text ? std::vector{bridgeError(5, *c.text)} : std::vector<BridgeError>{};
    EXPECT_EQ(recorder->errors, expected) << c.code;
    bridge->stopPlayback();
  }
  // From the card: on time, a drop, and the flush of a stop.
  handled.clear();
  start();
  scheduleFrames(3);
  startClock();
  // The first frame is dropped and the second completes by 2000 ticks; the third is still queued
  // when the output stops and comes back as 3. That gives the order 2, 0, 3 below.
  sim.injectDrops(index, 1);
  sim.advance(2000, 25000);
  bridge->stopPlayback();
  sim.waitForHotPlug();
  EXPECT_EQ(bridge->droppedOnAirFrameCount(), 1u);
  EXPECT_EQ(bridge->completedFrameCount(), 1u);
  EXPECT_EQ(handled, (std::vector<std::uint32_t>{2, 0, 3}));
  // The delegate is held weakly.
  recorder.reset();
  EXPECT_EQ(bridge->delegate(), nullptr);
  // A late frame would be reported to the delegate; with none left the call just has to return.
  bridge->recordFrameCompletion(1);
}

TEST_F(BridgeTest, ACompletionAfterTheBridgeWentDoesNothing) {
  start();
  scheduleFrames(3);
  startClock();
  // Expiry right after the reset shows that the callback registered with the card does not keep
  // the bridge alive.
  std::weak_ptr<QELDeckLinkOutputDevice> weak = bridge;
  bridge.reset();  // the owner releases without stopping
  EXPECT_TRUE(weak.expired());
  sim.advance(3000, 25000);
  // The card goes on playing what it holds, and the completions of these three frames find no
  // bridge to report to.
  EXPECT_EQ(sim.airedFrames(index).size(), 3u);
}

// Connections are bits: 1 is SDI, 2 HDMI and 4 optical SDI, so 3 and 6 are pairs. RGB picks the
// SDI bit of a pair and adds a flag for the link, 4 for single, 8 for dual and 16 for quad, or 0
// when the link is unknown. YUV passes no flags, and 0 as connection when several bits are set.
// Asked with 0, the bridge uses the card's current connection.
TEST_F(BridgeTest, ModeCheckFollowsConnectionAndLinks) {
  const struct {
    const char* name;
    std::uint32_t format;
    std::int64_t connection;
    std::optional<std::int64_t> link;
    std::optional<std::string> call;  // "connection flags" of the check, none when not asked
  } cases[] = {
      {"RGB on SDI and HDMI takes SDI, single link", kR210, 3, bridgeCode("lcsl"), "1 4"},
      {"RGB on optical SDI and HDMI, dual link", kR210, 6, bridgeCode("lcdl"), "4 8"},
      {"RGB quad link", kR210, 1, bridgeCode("lcql"), "1 16"},
      {"RGB with an unknown link", kR210, 1, 7, "1 0"},
      {"RGB with an unreadable link", kR210, 1, std::nullopt, "1 0"},
      {"RGB on HDMI", kR210, 2, bridgeCode("lcsl"), std::nullopt},
      {"YUV on several connections", kV210, 3, std::nullopt, "0 0"},
      {"YUV on HDMI", kV210, 2, std::nullopt, "2 0"},
      {"the current connection", kV210, 0, std::nullopt, "1 0"},
  };
  for (const auto& c : cases) {
    auto card = bridgeCard();
    if (c.link) card.configuration[kItemLink] = {*c.link};
    open(card);
    sim.clearJournal();
    const bool supported = bridge->supportsDisplayMode(kMode25p, c.format, c.connection);
    // RGB on HDMI is turned down without asking the card, so there an absent call and a false
    // answer go together.
    EXPECT_EQ(supported, c.call.has_value()) << c.name;
    // The expected call is split at its space: "1 4" means connection 1 and flags 4, with mode,
    // format and 'none' in between.
    const auto expected = c.call ? std::vector{fmt::format("DoesSupportVideoMode {} {:08x} {:08x} {:08x} {}",
                                                           c.call->substr(0, c.call->find(' ')), kMode25p, c.format,
                                                           bridgeCode("none"), c.call->substr(c.call->find(' ') + 1))}
                                 : std::vector<std::string>{};
    EXPECT_EQ(calls({"DoesSupportVideoMode"}), expected) << c.name;
  }
  // A query that fails counts as not supported.
  sim.injectFailure("DoesSupportVideoMode", dl::kResultFail);
  EXPECT_FALSE(bridge->supportsDisplayMode(kMode25p, kV210, 1));
}

// Starting RGB switches the card's 4:4:4 setting on and later registers a completion callback, and
// a start that fails must undo what it had done by then. The early cases fail before the callback
// is set, the later ones after. A card that had 4:4:4 on beforehand must keep it on, so the old
// value is restored and not simply 0. The -1 stands for a card without that setting.
TEST_F(BridgeTest, AFailedStartRestoresWhatItChanged) {
  const std::string kRGBMode =
      "This DeckLink profile and SDI link do not support 10-bit RGB 4:4:4 at the selected mode.";
  const std::string kCannot444 = "This DeckLink profile cannot enable RGB 4:4:4 SDI output.";
  const struct {
    const char* name;
    std::int64_t connection;
    std::optional<std::int64_t> initial444;  // none: unreadable
    std::int64_t mode;
    const char* failingCall;
    bool refuseRGB;
    BridgeError error;
    std::int64_t final444;
    bool registered;  // the callback was set (and so must be unset again)
  } cases[] = {
      {"HDMI", 2, 0, kMode25p, nullptr, false, bridgeError(4, "Select an SDI connector for 10-bit RGB 4:4:4 output."),
       0, false},
      {"4:4:4 unreadable", 1, std::nullopt, kMode25p, nullptr, false, bridgeError(4, kCannot444), -1, false},
      {"4:4:4 not settable", 1, 0, kMode25p, "SetFlag", false, bridgeError(4, kCannot444), 0, false},
      {"mode refused", 1, 0, kMode25p, nullptr, true, bridgeError(4, kRGBMode), 0, false},
      {"no frame rate", 4, 0, kModeNoRate, nullptr, false,
       bridgeError(9, "Could not resolve frame rate for the selected display mode"), 0, true},
      {"video not enabled", 1, 0, kMode25p, "EnableVideoOutput", false, bridgeError(2, "Failed to enable video output"),
       0, true},
      {"4:4:4 already on stays on", 1, 1, kMode25p, "EnableVideoOutput", false,
       bridgeError(2, "Failed to enable video output"), 1, true},
  };
  for (const auto& c : cases) {
    auto card = bridgeCard();
    if (c.initial444) card.configuration[kItem444] = {*c.initial444};
    // Refuses RGB alone, so the failure comes from the mode check and not from the connector or
    // the setting.
    if (c.refuseRGB)
      card.supports = [](std::int64_t, std::int64_t, std::uint32_t format, std::uint32_t) { return format != kR210; };
    open(card);
    ASSERT_TRUE(bridge->setVideoOutputConnection(c.connection));
    if (c.failingCall) sim.injectFailure(c.failingCall, dl::kResultFail);
    EXPECT_EQ(bridge->startPlayback(c.mode, kR210).error(), c.error) << c.name;
    // Cleared before the setting is read, so that the injected failure cannot disturb the checks.
    sim.clearFailures();
    EXPECT_EQ(configured(kItem444), c.final444) << c.name;
    const auto registrations = c.registered ? std::vector<std::string>{"SetScheduledFrameCompletionCallback sink",
                                                                       "SetScheduledFrameCompletionCallback null"}
                                            : std::vector<std::string>{};
    EXPECT_EQ(calls({"SetScheduledFrameCompletionCallback"}), registrations) << c.name;
    EXPECT_FALSE(bridge->isPlaying()) << c.name;
    sim.clearJournal();
  }
  // YUV has its own text, and a second start its own error.
  open();
  // No mode has this code, so the mode check refuses it.
  EXPECT_EQ(bridge->startPlayback(dl::fourCC("none"), kV210).error(), bridgeError(4, kYUVModeText));
  start();
  EXPECT_EQ(bridge->startPlayback(kMode25p, kV210).error(), bridgeError(1, "Playback already running"));
}

TEST_F(BridgeTest, RGBOutputSwitches444OnAndStopSwitchesItOff) {
  auto card = bridgeCard();
  card.configuration[kItem444] = {0};
  open(card);
  ASSERT_TRUE(bridge->setVideoOutputConnection(1));
  EXPECT_TRUE(bridge->setRec2020OutputEnabled(true));
  EXPECT_EQ(configured(dl::fourCC("rec2")), 1);
  start(kMode25p, kR210);
  // The setting is 1 only while RGB plays; the stop puts back the 0 found at the start.
  EXPECT_EQ(configured(kItem444), 1);
  bridge->stopPlayback();
  EXPECT_EQ(configured(kItem444), 0);
  // A restore that fails only logs.
  const test_support::LogCapture log(deckLinkBridgeLogger());
  start(kMode25p, kR210);
  // Injected after the start, which itself has to switch the setting on, so that just the restore
  // fails.
  sim.injectFailure("SetFlag", dl::kResultFail);
  bridge->stopPlayback();
  EXPECT_EQ(log.messages(), std::vector<std::string>{"[QELDeckLink] Could not restore the previous SDI 4:4:4 setting"});
}

TEST_F(BridgeTest, TheClockStartsAfterThreeFrames) {
  start();
  // One frame short: asking for the clock is no error but starts nothing, and there is no stream
  // time yet.
  scheduleFrames(2);
  startClock();
  EXPECT_TRUE(sim.callsNamed("StartScheduledPlayback").empty());
  EXPECT_FALSE(bridge->scheduledStreamTime(25000).isValid());
  scheduleFrames(1);
  // The second request finds the clock running and must not start it again.
  startClock();
  startClock();
  EXPECT_EQ(calls({"StartScheduledPlayback"}), std::vector<std::string>{"StartScheduledPlayback 0 25000 1"});
  EXPECT_EQ(bridge->frameDuration(), p::MediaTime(1000, 25000));
  // A time scale of 0 cannot express a time, so the answer is invalid.
  EXPECT_FALSE(bridge->scheduledStreamTime(0).isValid());
  // 2500 ticks are a tenth of a second, which is 4800 at the audio scale of 48000.
  sim.advance(2500, 25000);
  EXPECT_EQ(bridge->scheduledStreamTime(48000), p::MediaTime(4800, 48000));

  // Stopping ends everything in order and keeps the counters.
  sim.clearJournal();
  bridge->stopPlayback();
  // The callback goes last, so that frames flushed by the stop can still report back.
  EXPECT_EQ(calls({"StopScheduledPlayback", "DisableVideoOutput", "SetScheduledFrameCompletionCallback"}),
            (std::vector<std::string>{"StopScheduledPlayback 0 0", "DisableVideoOutput",
                                      "SetScheduledFrameCompletionCallback null"}));
  // By 2500 ticks the frames ending at 1000 and 2000 were complete; the third was cut off by the
  // stop and does not count.
  EXPECT_EQ(bridge->completedFrameCount(), 2u);
  EXPECT_FALSE(bridge->isPlaying());
  EXPECT_FALSE(bridge->frameDuration().isValid());
  EXPECT_FALSE(bridge->nextVideoFrameTime().isValid());
  EXPECT_FALSE(bridge->scheduledStreamTime(25000).isValid());
  // A second stop does nothing, as the single DisableVideoOutput shows.
  bridge->stopPlayback();
  EXPECT_EQ(sim.callsNamed("DisableVideoOutput").size(), 1u);
}

// A clock that fails to start leaves no half-running output: video and audio are both disabled and
// the callback is unset, as after a normal stop.
TEST_F(BridgeTest, AClockThatCannotStartStopsTheOutput) {
  const struct {
    const char* call;
    BridgeError error;
  } cases[] = {
      {"EndAudioPreroll", bridgeError(10, "Failed to end audio preroll")},
      {"StartScheduledPlayback", bridgeError(8, "Failed to start scheduled playback")},
  };
  for (const auto& c : cases) {
    open();
    start();
    // Audio enabled before the clock begins a preroll, without which EndAudioPreroll would not be
    // reached.
    ASSERT_TRUE(bridge->enableAudioOutput(48000, 2).has_value());
    scheduleFrames(3);
    sim.injectFailure(c.call, dl::kResultFail);
    // Asked of the bridge directly, since the error itself is compared.
    EXPECT_EQ(bridge->startScheduledPlaybackIfReady().error(), c.error) << c.call;
    sim.clearFailures();
    EXPECT_FALSE(bridge->isPlaying()) << c.call;
    EXPECT_EQ(sim.callsNamed("DisableVideoOutput").size(), 1u) << c.call;
    EXPECT_EQ(sim.callsNamed("DisableAudioOutput").size(), 1u) << c.call;
    EXPECT_EQ(sim.callsNamed("SetScheduledFrameCompletionCallback").back().arguments, "null") << c.call;
    sim.clearJournal();
  }
}

// The bytes on air are the converter's pack of the same picture.
TEST_F(BridgeTest, PacksWithTheSharedConverter) {
  const struct {
    std::uint32_t format;
    bool transform;
  } cases[] = {{kV210, false}, {k2VUY, true}};
  sim.keepFrameBytes(true);
  open();
  for (const auto& c : cases) {
    // The same value goes to the converter below; with different ones the bytes would not match.
    bridge->setRec709TransformEnabled(c.transform);
    start(kMode25p, c.format);
    test_support::PatternFrameSpec spec;
    spec.width = 192;
    spec.height = 16;
    // v210 is fed from a ten-bit pattern, 2vuy from one that is not.
    spec.tenBit = c.format == kV210;
    std::vector<std::shared_ptr<p::PixelBuffer>> pictures;
    for (std::uint32_t frame = 0; frame < 3; ++frame) {
      pictures.push_back(test_support::makePatternFrame(spec, frame));
      ASSERT_TRUE(bridge->scheduleVideoFrame(pictures.back(), p::MediaTime::invalid()).has_value());
    }
    startClock();
    sim.advance(3000, 25000);
    const auto aired = sim.airedFrames(index);
    ASSERT_GE(aired.size(), 3u);
    // 192 pixels are four v210 groups of 128 bytes, or two bytes each in 2vuy.
    const std::size_t rowBytes = c.format == kV210 ? 512 : 384;
    for (std::size_t i = 0; i < 3; ++i) {
      std::vector<std::uint8_t> expected(rowBytes * 16);
      ASSERT_TRUE(QELGpuConverter::sharedConverter()->packBiplanar(
          *pictures[i], expected, rowBytes, c.format == kV210 ? PackFormat::v210 : PackFormat::uyvy, c.transform));
      // Both cases air on the same card, so the second finds the first one's frames ahead of its
      // own and compares the last three.
      EXPECT_EQ(aired[aired.size() - 3 + i].bytes, expected) << i;
    }
    bridge->stopPlayback();
  }
}

}  // namespace
}  // namespace qel::capture::bridge_test
