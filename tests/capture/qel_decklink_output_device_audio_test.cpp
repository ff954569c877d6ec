/*
 * Drives the output bridge's audio side against a simulated DeckLink card and compares what the
 * card played with what was offered, sample by sample. The fixture brings up video and its clock
 * first, then enables audio, because the bridge refuses samples until the clock runs. Tests offer
 * interleaved blocks at stream times counted in sample frames, then let the simulated clock run so
 * that the queue plays out. Where the order of driver calls matters more than the sound, the
 * simulator's journal is read instead. Vectors count single samples while the bridge takes and
 * returns frames, so a stereo block of 2000 samples is 1000 frames.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "capture/decklink/qel_decklink_output_device.hpp"
#include "decklink_output_bridge_fixture.hpp"
#include "log_capture.hpp"

namespace qel::capture::bridge_test {
namespace {

class BridgeAudioTest : public BridgeTest {
 protected:
  // Video running on the card's clock, audio enabled after it started.
  void runWithAudio(std::int32_t rate = 48000, std::int32_t channels = 2,
                    dl::SimulatedDeviceDescription card = bridgeCard()) {
    open(std::move(card));
    start();
    // Three queued frames are what the bridge needs before it starts the clock.
    scheduleFrames(3);
    startClock();
    const auto enabled = bridge->enableAudioOutput(rate, channels);
    ASSERT_TRUE(enabled.has_value()) << enabled.error().description;
  }

  // Derives the frame count from channels_, which must equal the channel count audio was enabled
  // with: 200 samples in stereo are 100 frames. A refusal fails the test and gives 0, so callers
  // can compare the result with the frames they expect.
  std::uint32_t schedule(const std::vector<std::int32_t>& samples, std::int64_t streamTime) {
    const auto frames = static_cast<std::uint32_t>(samples.size() / static_cast<std::size_t>(channels_));
    const auto written = bridge->scheduleAudioSamples(samples, frames, streamTime);
    EXPECT_TRUE(written.has_value());
    return written.value_or(0);
  }

  // Everything the card played, in stream-time order.
  std::vector<std::int32_t> aired() {
    // Far longer than the audio queued by the tests that call this, which is 2.1 seconds at most
    // (2100 samples at 1000 Hz).
    sim.advance(std::chrono::seconds(100));
    std::vector<std::int32_t> all;
    // The block times are dropped here, so a gap between two blocks would not show; the result
    // proves content and order.
    for (const auto& [time, block] : sim.airedAudio(index)) all.insert(all.end(), block.begin(), block.end());
    return all;
  }

  int channels_ = 2;
};

// Consecutive values make each output sample name the input position it came from. The ramp starts
// at 1 by default so that no sample looks like the zeros of silence.
std::vector<std::int32_t> rampOf(std::size_t count, std::int32_t first = 1) {
  std::vector<std::int32_t> samples(count);
  std::iota(samples.begin(), samples.end(), first);
  return samples;
}

// Builds the expected output of a delay: silence, then the first count samples of the block, which
// must hold at least that many. zerosThen(960, first, 1040) has 2000 samples.
std::vector<std::int32_t> zerosThen(std::size_t zeros, const std::vector<std::int32_t>& after, std::size_t count) {
  std::vector<std::int32_t> samples(zeros, 0);
  samples.insert(samples.end(), after.begin(), after.begin() + static_cast<std::ptrdiff_t>(count));
  return samples;
}

TEST_F(BridgeAudioTest, EnablingPrerollsUntilTheClockStarts) {
  const test_support::LogCapture log(deckLinkBridgeLogger());
  open();
  start();
  ASSERT_TRUE(bridge->enableAudioOutput(48000, 2).has_value());
  scheduleFrames(3);
  startClock();
  // Audio enabled before the clock is prerolled, and the preroll has to end before scheduled
  // playback starts. The 32 is the sample size in bits.
  EXPECT_EQ(calls({"EnableAudioOutput", "BeginAudioPreroll", "EndAudioPreroll", "StartScheduledPlayback"}),
            (std::vector<std::string>{fmt::format("EnableAudioOutput 48000 32 2 {}", bridgeCode("stmp")),
                                      "BeginAudioPreroll", "EndAudioPreroll", "StartScheduledPlayback 0 25000 1"}));
  // Enabled again, now that the clock runs: disabled first, no preroll.
  sim.clearJournal();
  ASSERT_TRUE(bridge->enableAudioOutput(48000, 8).has_value());
  // BeginAudioPreroll is asked for so that its absence is checked too.
  EXPECT_EQ(calls({"DisableAudioOutput", "EnableAudioOutput", "BeginAudioPreroll"}),
            (std::vector<std::string>{"DisableAudioOutput",
                                      fmt::format("EnableAudioOutput 48000 32 8 {}", bridgeCode("stmp"))}));
  bridge->disableAudioOutput();
  // Two well-formed frames of eight channels, so the refusal comes from the disabled audio and not
  // from the block.
  EXPECT_EQ(bridge->scheduleAudioSamples(rampOf(16), 2, 0).error(), bridgeError(11, "Audio output not enabled"));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"QELDeckLinkOutputDevice initialized - HDR support: YES",
                                                      "[QELDeckLink] Audio output enabled: 48000Hz, 2 channels",
                                                      "[QELDeckLink] Audio output enabled: 48000Hz, 8 channels",
                                                      "[QELDeckLink] Audio output disabled"}));
}

// A null failingCall means that the arguments alone must cause the refusal. The disables column
// counts the undo: a card that refused has nothing to disable, while a failed preroll comes after
// the card accepted and so needs one DisableAudioOutput.
TEST_F(BridgeAudioTest, EnableFailures) {
  const struct {
    const char* name;
    const char* failingCall;
    std::int32_t rate, channels;
    BridgeError error;
    std::size_t disables;
  } cases[] = {
      {"refused by the card", "EnableAudioOutput", 48000, 2, bridgeError(10, "Failed to enable audio output"), 0},
      {"no channels", nullptr, 48000, 0, bridgeError(10, "Failed to enable audio output"), 0},
      {"a negative rate", nullptr, -48000, 2, bridgeError(10, "Failed to enable audio output"), 0},
      {"no preroll", "BeginAudioPreroll", 48000, 2, bridgeError(10, "Failed to begin audio preroll"), 1},
  };
  for (const auto& c : cases) {
    open();
    // The clock is left stopped, since a preroll is begun only in that state.
    start();
    sim.clearJournal();
    if (c.failingCall) sim.injectFailure(c.failingCall, dl::kResultFail);
    EXPECT_EQ(bridge->enableAudioOutput(c.rate, c.channels).error(), c.error) << c.name;
    sim.clearFailures();
    EXPECT_EQ(sim.callsNamed("DisableAudioOutput").size(), c.disables) << c.name;
    // The clock is not running either, yet the error is 11 and not 12: the check for enabled audio
    // comes first.
    EXPECT_EQ(bridge->scheduleAudioSamples(rampOf(4), 2, 0).error(), bridgeError(11, "Audio output not enabled"))
        << c.name;
    // Without audio there is nothing to flush, which counts as success.
    EXPECT_TRUE(bridge->flushBufferedAudio()) << c.name;
    EXPECT_EQ(bridge->bufferedAudioSampleCount(), 0u) << c.name;
  }
}

TEST_F(BridgeAudioTest, ScheduleRefusals) {
  // No video is started here; audio can be enabled all the same, but scheduling waits for the
  // clock.
  open();
  ASSERT_TRUE(bridge->enableAudioOutput(48000, 2).has_value());
  EXPECT_EQ(bridge->scheduleAudioSamples(rampOf(4), 2, 0).error(), bridgeError(12, "Playback not started"));
  EXPECT_EQ(bridge->scheduleAudioFloatSamples(std::vector<float>(4), 2, 0).error(),
            bridgeError(12, "Playback not started"));
  runWithAudio();
  // Zero frames succeed with nothing written, even with an empty buffer, so that check comes
  // before the one for samples. Seven samples for four stereo frames fall one short of the eight
  // needed. Both the integer and the float entry must answer alike.
  const struct {
    const char* name;
    std::size_t samples;
    std::uint32_t frames;
    std::optional<BridgeError> error;
  } cases[] = {
      {"no frames", 0, 0, std::nullopt},
      {"no samples", 0, 4, bridgeError(13, "Missing audio sample buffer")},
      {"fewer samples than frames × channels", 7, 4, bridgeError(13, "Missing audio sample buffer")},
  };
  for (const auto& c : cases) {
    std::vector<std::int32_t> samples(c.samples, 1);
    std::vector<float> floats(c.samples, 0.5f);
    const auto integer = bridge->scheduleAudioSamples(samples, c.frames, 0);
    const auto fromFloat = bridge->scheduleAudioFloatSamples(floats, c.frames, 0);
    if (c.error) {
      EXPECT_EQ(integer.error(), *c.error) << c.name;
      EXPECT_EQ(fromFloat.error(), *c.error) << c.name;
    } else {
      EXPECT_EQ(integer.value(), 0u) << c.name;
      EXPECT_EQ(fromFloat.value(), 0u) << c.name;
    }
  }
  EXPECT_TRUE(sim.callsNamed("ScheduleAudioSamples").empty());
  // Now the block is complete (8 samples, 4 frames), so the refusal is the card's own: the same
  // code 13 with another text.
  sim.injectFailure("ScheduleAudioSamples", dl::kResultFail);
  EXPECT_EQ(bridge->scheduleAudioSamples(rampOf(8), 4, 0).error(), bridgeError(13, "Failed to schedule audio samples"));
}

// The delay changes the content of the blocks and not their times or sizes: both go out whole at
// the stream time given, filled from 960 samples earlier.
TEST_F(BridgeAudioTest, TheDelayLineShiftsAudioLater) {
  runWithAudio();
  bridge->setAudioDelayMilliseconds(10);  // 480 frames: 960 samples
  const auto first = rampOf(2000);
  EXPECT_EQ(schedule(first, 0), 1000u);
  const auto second = rampOf(2000, 5001);
  EXPECT_EQ(schedule(second, 1000), 1000u);
  const auto both = aired();
  ASSERT_EQ(both.size(), 4000u);
  // The first block: 960 zeros, then its own start; the second: the rest of
  // the first, then its own start.
  EXPECT_EQ(std::vector(both.begin(), both.begin() + 2000), zerosThen(960, first, 1040));
  std::vector<std::int32_t> secondExpected(first.begin() + 1040, first.end());
  secondExpected.insert(secondExpected.end(), second.begin(), second.begin() + 1040);
  EXPECT_EQ(std::vector(both.begin() + 2000, both.end()), secondExpected);
}

// Covers a block shorter than the delay, which has to leave the older part of the history in place
// instead of replacing it.
TEST_F(BridgeAudioTest, AShortBlockComesFromTheHistory) {
  runWithAudio();
  bridge->setAudioDelayMilliseconds(10);
  const auto shortBlock = rampOf(200);  // 100 frames
  schedule(shortBlock, 0);
  // Exactly as long as the delay, so it drains the whole history and none of its own values, 1001
  // and up, is heard yet.
  const auto next = rampOf(960, 1001);
  schedule(next, 100);
  const auto all = aired();
  ASSERT_EQ(all.size(), 1160u);
  // The short block went out as silence; the history then held its 200
  // samples as the newest of 960.
  EXPECT_EQ(std::vector(all.begin(), all.begin() + 200), std::vector<std::int32_t>(200, 0));
  EXPECT_EQ(std::vector(all.begin() + 200, all.end()), zerosThen(760, shortBlock, 200));
}

TEST_F(BridgeAudioTest, DelaySettings) {
  // At 1000 Hz mono a millisecond is a sample.
  channels_ = 1;
  // The settings of a case are applied in turn and the last valid one counts: after 300, NaN and
  // infinity change nothing, while -5 brings the delay down to 0.
  const struct {
    const char* name;
    std::vector<double> settings;
    std::size_t zeros;
  } cases[] = {
      {"clamped to 2000", {2500}, 2000},
      {"non-finite ignored",
       {300, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()},
       300},
      {"negative clamped to 0", {300, -5}, 0},
      {"rounded half away from zero", {2.5}, 3},
  };
  for (const auto& c : cases) {
    runWithAudio(1000, 1);
    for (double setting : c.settings) bridge->setAudioDelayMilliseconds(setting);
    // Longer than the largest delay, so even 2000 zeros leave 100 samples of the ramp to compare.
    const auto block = rampOf(2100);
    schedule(block, 0);
    EXPECT_EQ(aired(), zerosThen(c.zeros, block, 2100 - c.zeros)) << c.name;
  }
}

TEST_F(BridgeAudioTest, SettingTheSameDelayKeepsTheHistory) {
  channels_ = 1;
  for (const double again : {5.0, 6.0}) {
    runWithAudio(1000, 1);
    bridge->setAudioDelayMilliseconds(5);
    const auto first = rampOf(10);
    schedule(first, 0);
    // At this point the first block went out as five zeros and 1 to 5, and the history holds 6 to
    // 10.
    bridge->setAudioDelayMilliseconds(again);
    schedule(rampOf(10, 100), 10);
    const auto all = aired();
    ASSERT_EQ(all.size(), 20u);
    // The same delay carries the first block's tail over; a new one starts
    // from silence.
    const std::vector<std::int32_t> secondStart(all.begin() + 10, all.begin() + 15);
    const auto expected = again == 5.0 ? std::vector<std::int32_t>{6, 7, 8, 9, 10} : std::vector<std::int32_t>(5, 0);
    EXPECT_EQ(secondStart, expected);
  }
}

TEST_F(BridgeAudioTest, OnlyWhatTheCardTookFeedsTheHistory) {
  // The card takes at most 300 frames a call, so the 1000 frames below need four calls: 300, 300,
  // 300 and 100. If the history advanced by what was offered instead of what was taken, samples
  // would be lost at each cut.
  auto card = bridgeCard();
  card.audioFramesPerCall = 300;
  runWithAudio(48000, 2, card);
  bridge->setAudioDelayMilliseconds(10);
  // The caller offers what was not taken again, as the output device does.
  const auto input = rampOf(2000);
  std::size_t offered = 0;
  std::int64_t streamTime = 0;
  while (offered < input.size()) {
    const std::vector rest(input.begin() + static_cast<std::ptrdiff_t>(offered), input.end());
    const auto taken = schedule(rest, streamTime);
    // Without progress the loop would not end.
    ASSERT_GT(taken, 0u);
    // The bridge answers in frames; the offset into the input is in samples.
    offered += taken * 2u;
    streamTime += taken;
  }
  // A failed schedule feeds nothing either.
  sim.injectFailure("ScheduleAudioSamples", dl::kResultFail);
  // Negative values would stand out in the output if the failed block had reached the history.
  EXPECT_FALSE(bridge->scheduleAudioSamples(rampOf(200, -1000), 100, streamTime).has_value());
  sim.clearFailures();
  // 300 frames, just what the card takes in one call. With the input's 2000 samples that makes
  // 2600 played: 960 zeros and 1640 of the input.
  const auto tail = rampOf(600, 9001);
  schedule(tail, streamTime);
  // One seamless stream, 960 samples late: the tail's 600 samples all came
  // from the history.
  EXPECT_EQ(aired(), zerosThen(960, input, 1640));
}

// Finite values are clamped to the range -1 to 1 and scaled by 2147483647, so -2.0 gives
// -2147483647. 0.5 gives 1073741823.5, rounded to 1073741824. NaN and infinity become silence, not
// full scale.
TEST_F(BridgeAudioTest, FloatSamplesBecomeFullScaleIntegers) {
  runWithAudio();
  const std::vector<float> samples{1.5f, -2.0f,  std::numeric_limits<float>::quiet_NaN(),
                                   0.5f, -0.25f, std::numeric_limits<float>::infinity()};
  const auto written = bridge->scheduleAudioFloatSamples(samples, 3, 0);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, 3u);
  EXPECT_EQ(aired(), (std::vector<std::int32_t>{2147483647, -2147483647, 0, 1073741824, -536870912, 0}));
}

// On HDMI (connection 2) the smaller of the two limits holds, and an HDMI limit of 0 means there
// is none. On SDI (connection 1) the HDMI limit is ignored, even when the card's current
// connection is HDMI.
TEST_F(BridgeAudioTest, ChannelLimitFollowsTheConnection) {
  const struct {
    const char* name;
    std::int64_t selected;  // 0: the card's current connection
    std::int64_t current;
    std::int64_t maximum, hdmi;
    std::int32_t channels;
  } cases[] = {
      {"HDMI with fewer HDMI channels", 2, 1, 16, 8, 8}, {"HDMI without an HDMI limit", 2, 1, 16, 0, 16},
      {"HDMI with a larger HDMI limit", 2, 1, 8, 16, 8}, {"SDI", 1, 2, 16, 8, 16},
      {"the current connection", 0, 2, 16, 8, 8},
  };
  for (const auto& c : cases) {
    auto card = bridgeCard();
    card.configuration[kItemConnection] = {c.current};
    card.maximumAudioChannels = c.maximum;
    card.maximumHDMIAudioChannels = c.hdmi;
    open(card);
    if (c.selected != 0) ASSERT_TRUE(bridge->setVideoOutputConnection(c.selected));
    EXPECT_EQ(bridge->maximumAudioChannels(), c.channels) << c.name;
  }
}

TEST_F(BridgeAudioTest, FlushAndBufferedCount) {
  runWithAudio();
  // One million frames at 48000 Hz lie more than 20 seconds ahead, so the block stays queued. Its
  // 960 samples are counted as 480 frames.
  schedule(rampOf(960), 1'000'000);
  EXPECT_EQ(bridge->bufferedAudioSampleCount(), 480u);
  EXPECT_TRUE(bridge->flushBufferedAudio());
  EXPECT_EQ(bridge->bufferedAudioSampleCount(), 0u);
  sim.injectFailure("FlushBufferedAudioSamples", dl::kResultFail);
  sim.injectFailure("GetBufferedAudioSampleFrameCount", dl::kResultFail);
  // A failing card makes the flush report false, while an unreadable count reads as 0.
  EXPECT_FALSE(bridge->flushBufferedAudio());
  EXPECT_EQ(bridge->bufferedAudioSampleCount(), 0u);
  // Stopping the output ends the audio too.
  sim.clearFailures();
  bridge->stopPlayback();
  EXPECT_EQ(sim.callsNamed("DisableAudioOutput").size(), 1u);
  EXPECT_TRUE(bridge->flushBufferedAudio());
}

}  // namespace
}  // namespace qel::capture::bridge_test
