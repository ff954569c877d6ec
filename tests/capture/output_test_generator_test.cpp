// The output test generator on a simulated card on the virtual clock, run on
// a manual executor: the card's completions clock the frames, the tone's
// blocks follow the exact cadence, and every way of failing leaves the card
// free.
#include "capture/output_test_generator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "capture/decklink/decklink_bridge_values.hpp"
#include "capture/decklink_output_device.hpp"
#include "capture/decklink_pixel_format.hpp"
#include "decklink_output_device_fixture.hpp"
#include "platform/decklink/simulated/simulated_deck_link.hpp"
#include "platform/runtime/manual_executor.hpp"

namespace qel::capture {
namespace {

namespace dl = platform::decklink;
using Kind = DeckLinkOutputError::Kind;

// These must match entries in testCard's mode list, since a start with a mode the card lacks is
// refused.
constexpr std::int64_t kMode2997 = dl::fourCC("tp29");
constexpr std::int64_t kMode5994 = dl::fourCC("tp59");
constexpr std::int64_t kMode25 = dl::fourCC("tp25");

// Each mode gives the frame duration before the time scale, so 1001, 30000 is 1001/30000 of a
// second per frame. testConfig states the same rate the other way up, as numerator 30000 over
// denominator 1001.
dl::SimulatedDeviceDescription testCard() {
  dl::SimulatedDeviceDescription card;
  card.displayName = "Test";
  card.supportsHDRMetadata = true;
  card.maximumAudioChannels = 16;
  card.configuration[dl::fourCC("rec2")] = {0};
  card.modes = {
      {kMode2997, "360p29.97", 640, 360, 1001, 30000, dl::kFieldDominanceProgressive},
      {kMode5994, "360p59.94", 640, 360, 1001, 60000, dl::kFieldDominanceProgressive},
      {kMode25, "360p25", 640, 360, 1000, 25000, dl::kFieldDominanceProgressive},
  };
  return card;
}

// Nothing ties the mode to the rate here: a test that passes another mode must pass its numerator
// and denominator too, as the 59.94 test does with 60000 and 1001.
OutputTestGenerator::Config testConfig(std::int64_t mode = kMode2997, std::int32_t numerator = 30000,
                                       std::int32_t denominator = 1001) {
  return {.displayMode = mode,
          .width = 640,
          .height = 360,
          .frameRateNumerator = numerator,
          .frameRateDenominator = denominator,
          .pixelFormat = DeckLinkPixelFormat::yuv10,
          .connection = 0,
          .pattern = OutputTestPattern::bars75,
          .audio = OutputTestAudio::off,
          .audioChannels = 2,
          .hdr = OutputTestHDR::sdr,
          .motionOverlay = false,
          .embeddedTimecodeMode = DeckLinkEmbeddedTimecodeMode::off};
}

std::string describeError(const OutputTestGenerator::Error& error) { return describe(error); }

class OutputTestGeneratorTest : public ::testing::Test {
 protected:
  // The queue and the inhibitor stub are set here after the caller's seams arrive, so they replace
  // whatever the caller put in those two fields; the other seams pass through unchanged.
  std::shared_ptr<OutputTestGenerator> make(OutputTestGenerator::Config config = testConfig(),
                                            OutputTestGeneratorSeams seams = {}) {
    seams.queue = &queue;
    seams.inhibitorRequest = [](const auto&, const std::string&) { return -1; };
    return OutputTestGenerator::create(std::move(config), QELDeckLinkDevice(sim.device(card)), std::move(seams));
  }

  // Returns the generator already started, with its first frames scheduled. The check is an EXPECT
  // because ASSERT needs a function that returns void, so a failed start is reported and the test
  // carries on.
  std::shared_ptr<OutputTestGenerator> started(OutputTestGenerator::Config config = testConfig(),
                                               OutputTestGeneratorSeams seams = {}) {
    auto generator = make(std::move(config), std::move(seams));
    const auto result = generator->start();
    EXPECT_TRUE(result.has_value()) << (result ? "" : describeError(result.error()));
    return generator;
  }

  // Moves the card's clock by `frames` frames at N/D and lets the generator
  // answer the completions.
  void advanceFrames(std::int64_t frames, std::int64_t numerator = 30000, std::int64_t denominator = 1001) {
    // One frame lasts denominator/numerator seconds, so three frames at 29.97 move the clock by
    // 3003/30000 s. The whole step is taken before the queue runs, so advanceFrames(10) makes
    // completions wait together, while ten calls of advanceFrames(1) answer each in turn.
    sim.advance(frames * denominator, numerator);
    queue.runUntilIdle();
  }

  // Argument strings in the order the calls were journalled, counted since the last clearJournal.
  // Calls the card refused are included.
  std::vector<std::string> calls(std::string_view name) const {
    std::vector<std::string> lines;
    for (const auto& entry : sim.callsNamed(name)) lines.push_back(entry.arguments);
    return lines;
  }

  // The display times of the scheduled frames, in frames.
  std::vector<std::int64_t> scheduledFrames(std::int64_t denominator = 1001) const {
    std::vector<std::int64_t> frames;
    // The display time leads the argument text and stoll stops at the first character that is no
    // digit. Dividing by the ticks per frame gives the frame number: 5005 / 1001 is 5. A 25 fps
    // run would need a denominator of 1000.
    for (const auto& line : calls("ScheduleVideoFrame")) frames.push_back(std::stoll(line) / denominator);
    return frames;
  }

  // Whether the card can be claimed by an output of its own right now.
  bool cardIsFree() {
    // Answers by actually starting a second output on the same card, in a mode other than the ones
    // the tests generate in. That output is stopped again whatever the result, so the probe does
    // not hold the card itself, but its calls do enter the journal.
    auto config = device_test::outputConfig();
    config.displayModeValue = kMode25;
    auto other = DeckLinkOutputDevice::create(config, QELDeckLinkDevice(sim.device(card)));
    const bool free = other->start().has_value();
    other->stop();
    return free;
  }

  device_test::LogCapture log{"qel.capture.decklink.outputtest"};
  platform::ManualExecutor queue;
  dl::SimulatedDeckLink sim;
  // Must stay below sim, because members are initialised in declaration order and this initialiser
  // calls into sim. Generators are locals of the tests, so they are destroyed before the queue and
  // the simulated card they use.
  std::size_t card = sim.addDevice(testCard());
};

// A zero or negative term gives 0 rather than a division by zero or a negative rate.
TEST_F(OutputTestGeneratorTest, FramesPerSecondIsZeroWithoutPositiveTerms) {
  EXPECT_DOUBLE_EQ(testConfig().framesPerSecond(), 30000.0 / 1001.0);
  EXPECT_EQ(testConfig(kMode25, 0, 1).framesPerSecond(), 0);
  EXPECT_EQ(testConfig(kMode25, 25, -1).framesPerSecond(), 0);
}

TEST_F(OutputTestGeneratorTest, ThreeFramesStartTheClockThenOneFramePerCompletion) {
  auto generator = started();
  // Copied before the clock has moved, so it holds just what start did: three frames queued first,
  // and only then playback, so the card has frames in hand when its clock begins.
  const auto journal = sim.journal();
  std::vector<std::string> order;
  for (const auto& entry : journal) {
    if (entry.call == "ScheduleVideoFrame" || entry.call == "StartScheduledPlayback") order.push_back(entry.call);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"ScheduleVideoFrame", "ScheduleVideoFrame", "ScheduleVideoFrame",
                                             "StartScheduledPlayback"}));
  EXPECT_TRUE(generator->isRunning());
  EXPECT_TRUE(log.contains("Hardware-clocked output test started: 640x360 30000/1001 pattern=bars75 hdr=false"));

  // Each step completes one frame and must bring exactly one new one, which keeps three queued.
  // After five steps that makes 3 + 5 = 8 frames, numbered 0 to 7.
  for (int n = 1; n <= 5; ++n) {
    advanceFrames(1);
    EXPECT_EQ(scheduledFrames().size(), 3u + static_cast<std::size_t>(n));
  }
  EXPECT_EQ(scheduledFrames(), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  const auto statistics = generator->outputStatistics();
  EXPECT_EQ(statistics.scheduled, 8u);
  EXPECT_EQ(statistics.dropped, 0u);
  EXPECT_EQ(statistics.late, 0u);
  EXPECT_TRUE(generator->hardwareStreamTime().has_value());

  generator->stop();
  // A second stop must be harmless, and the statistics then read as default values rather than the
  // last run's.
  generator->stop();
  EXPECT_FALSE(generator->isRunning());
  EXPECT_EQ(generator->outputStatistics(), DeckLinkOutputStatistics{});
  EXPECT_FALSE(generator->hardwareStreamTime().has_value());
  EXPECT_TRUE(cardIsFree());
}

TEST_F(OutputTestGeneratorTest, FlushedSchedulesNothingAndDropsOrStallsRenumberAheadOfTheAir) {
  auto generator = started();
  // Called by hand because the clock has not moved and the card has completed nothing yet.
  generator->hardwareFrameCompleted(DeckLinkFrameCompletionResult::flushed);
  EXPECT_EQ(scheduledFrames().size(), 3u);

  sim.injectDrops(card, 1);
  advanceFrames(1);
  EXPECT_EQ(generator->outputStatistics().dropped, 1u);
  ASSERT_EQ(scheduledFrames().size(), 4u);
  // One frame time has passed, so frame 1 is on air and the next number must be at least two past
  // it, which is 3.
  EXPECT_GE(scheduledFrames().back(), 1 + 2);

  // A stall: the card's clock runs ten frames on while only the queued
  // frames complete; the queue is refilled from two past the frame on air.
  advanceFrames(10);
  const auto frames = scheduledFrames();
  ASSERT_EQ(frames.size(), 7u);
  const std::vector<std::int64_t> tail(frames.end() - 3, frames.end());
  // The clock stood at 1 and ran on ten, so frame 11 is on air and numbering resumes at 11 + 2 =
  // 13. All three queued frames have completed, hence three new ones and 4 + 3 = 7 in total.
  EXPECT_EQ(tail, (std::vector<std::int64_t>{13, 14, 15}));
  EXPECT_EQ(generator->outputStatistics().late, 0u);
  advanceFrames(3);
  // The clock is now at 14. Frame 13 has aired and completed, so a single frame, 16, replaces it
  // and 14, 15 and 16 remain buffered.
  EXPECT_EQ(scheduledFrames().back(), 16);
  EXPECT_EQ(generator->outputStatistics().buffered, 3u);
}

TEST_F(OutputTestGeneratorTest, AFrameTooLateForItsSlotLeavesNoLastingGap) {
  // The queue's thread is held up for three frames just before frame 5
  // goes out: the card refuses it as late.
  OutputTestGeneratorSeams seams;
  // Runs inside the generator's queue job, just before the frame is handed to the card. Frame 5 is
  // made when the clock reads 3; the hold-up moves it to 6, past the slot that frame 5 was meant
  // for.
  seams.beforeSchedule = [this](std::int64_t frame) {
    if (frame == 5) sim.advance(3 * 1001, 30000);
  };
  auto generator = started(testConfig(), seams);
  for (int i = 0; i < 30; ++i) advanceFrames(1);
  const auto statistics = generator->outputStatistics();
  EXPECT_EQ(statistics.late, 1u);
  EXPECT_EQ(statistics.buffered, 3u);
  // Once refilled, every slot is taken again: the last ten frames on air
  // follow each other without a gap.
  const auto aired = sim.airedFrames(card);
  // An ASSERT, because the loop below reads ten entries from the end and the one before each of
  // them, which would run out of range on a short list.
  ASSERT_GE(aired.size(), 20u);
  for (std::size_t i = aired.size() - 10; i < aired.size(); ++i) {
    EXPECT_EQ(aired[i].displayTime, aired[i - 1].displayTime + 1001);
  }
}

TEST_F(OutputTestGeneratorTest, CompletionsWaitingTogetherMakeOneRefill) {
  // Three completions while the queue is busy elsewhere: one refill tops
  // the card up, rather than three jobs each making frames.
  auto generator = started();
  // The clock is moved directly instead of through advanceFrames, so that all three completions
  // are pending before the queue runs and the number of jobs it ran can be checked.
  sim.advance(3 * 1001, 30000);
  EXPECT_EQ(queue.runUntilIdle(), 1u);
  EXPECT_EQ(generator->outputStatistics().buffered, 3u);
}

TEST_F(OutputTestGeneratorTest, AMachineSlowerThanTheAirStillAirsFrames) {
  // From frame 10 to 100, making a frame takes three frame times: two
  // frames ahead of the air would be too close for every one of them.
  OutputTestGeneratorSeams seams;
  // The delay is applied per frame made, so the air moves on three slots while each single frame
  // is prepared. Numbering has to move further ahead than the usual two to hit a slot still to
  // come.
  seams.beforeSchedule = [this](std::int64_t frame) {
    if (frame >= 10 && frame < 100) sim.advance(3 * 1001, 30000);
  };
  auto generator = started(testConfig(), seams);
  for (int i = 0; i < 20; ++i) advanceFrames(1);
  // One late frame is allowed, the one by which the generator finds out that it has become too
  // slow.
  EXPECT_LE(generator->outputStatistics().late, 1u);
  const auto aired = sim.airedFrames(card);
  // Only slots 20 to 79 are counted, well inside the slow stretch, so that the frames around its
  // start and end do not help. At one frame per three slots, those 60 slots can hold about 20
  // frames; 15 leaves some slack.
  const auto slow = std::ranges::count_if(
      aired, [](const auto& frame) { return frame.displayTime >= 20 * 1001 && frame.displayTime < 80 * 1001; });
  EXPECT_GE(slow, 15);
}

TEST_F(OutputTestGeneratorTest, ARefusalMidRunFailsOnceAndLeavesTheOutputToStop) {
  int failures = 0;
  std::string failure;
  auto generator = make();
  // Set before start so that no failure can go unheard.
  generator->setOnFailure([&](const OutputTestGenerator::Error& error) {
    ++failures;
    failure = describeError(error);
  });
  ASSERT_TRUE(generator->start().has_value());
  sim.injectFailure("ScheduleVideoFrame", dl::kResultFail);
  advanceFrames(1);
  EXPECT_EQ(failures, 1);
  EXPECT_FALSE(generator->isRunning());
  EXPECT_TRUE(log.contains("Hardware-clocked output test stopped scheduling: " + failure));

  advanceFrames(3);
  EXPECT_EQ(failures, 1);
  // Three frames from start plus the refused one. The two frames still queued complete during the
  // later steps, and their completions must schedule nothing.
  EXPECT_EQ(calls("ScheduleVideoFrame").size(), 4u);
  EXPECT_TRUE(generator->hardwareStreamTime().has_value()) << "the output runs until stop";
  EXPECT_TRUE(calls("StopScheduledPlayback").empty());
  // A failure ends scheduling only. The output and its clock stay up until the owner calls stop,
  // which is why isRunning is already false while hardwareStreamTime still has a value.
  generator->stop();
  EXPECT_EQ(calls("StopScheduledPlayback").size(), 1u);
}

TEST_F(OutputTestGeneratorTest, AFrameHandlerMayStopTheGenerator) {
  auto generator = make();
  int frames = 0;
  // The handler holds a raw pointer, because a shared_ptr to the generator kept inside the
  // generator's own handler would be a cycle that never frees it.
  OutputTestGenerator* raw = generator.get();
  generator->setOnFrame([&frames, raw](const std::shared_ptr<platform::PixelBuffer>& buffer) {
    ASSERT_NE(buffer, nullptr);
    if (++frames == 5) raw->stop();
  });
  ASSERT_TRUE(generator->start().has_value());
  // The three frames made by start have already reached the handler. This step completes them all
  // and one refill follows: its second frame is the fifth, the handler stops the generator from
  // within that refill, and the third frame must not be made.
  advanceFrames(4);
  EXPECT_EQ(frames, 5);
  EXPECT_FALSE(generator->isRunning());
  EXPECT_EQ(calls("StopScheduledPlayback").size(), 1u);
  EXPECT_TRUE(cardIsFree());
}

TEST_F(OutputTestGeneratorTest, DisplayTimesPastThirtyTwoBitsKeepScheduling) {
  // At 59.94 the display time of frame 2,145,339 is the first beyond the
  // signed 32-bit range.
  OutputTestGeneratorSeams seams;
  // The largest signed 32-bit value is 2,147,483,647. Frame 2,145,338 displays at 2,147,483,338
  // and frame 2,145,339 at 2,147,484,339, so starting nine frames short crosses the limit within a
  // few steps.
  seams.firstFrameNumber = 2'145'330;
  auto generator = started(testConfig(kMode5994, 60000, 1001), seams);
  advanceFrames(2'145'331, 60000);
  for (int i = 0; i < 12; ++i) advanceFrames(1, 60000);
  const auto frames = scheduledFrames();
  // Renumbered two ahead of the air, the next frame completes two frames
  // after the jump.
  ASSERT_GE(frames.size(), 3u + 3u + 8u);
  EXPECT_GE(frames.back(), 2'145'345);
  // A display time wrapped to 32 bits would turn negative, and show up here as a frame number
  // lower than the one before.
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i], frames[i - 1]);
  EXPECT_EQ(generator->outputStatistics().scheduled, frames.size());
  EXPECT_TRUE(generator->isRunning());
}

TEST_F(OutputTestGeneratorTest, AudioBlocksFollowTheExactCadence) {
  auto config = testConfig();
  config.audio = OutputTestAudio::tone1k;
  auto generator = started(config);
  advanceFrames(1);
  advanceFrames(1);
  // Each entry is sample count, start position and time scale. A frame at 29.97 lasts 48000 × 1001
  // / 30000 = 1601.6 samples, so frame n starts at 1601.6n rounded down: 0, 1601, 3203, 4804,
  // 6406. The counts are the differences, and five frames come to exactly 8008 samples with no
  // drift.
  EXPECT_EQ(calls("ScheduleAudioSamples"),
            (std::vector<std::string>{"1601 0 48000", "1602 1601 48000", "1601 3203 48000", "1602 4804 48000",
                                      "1602 6406 48000"}));
}

TEST_F(OutputTestGeneratorTest, StartRefusalsLeaveTheCardFree) {
  struct Case {
    const char* name;
    OutputTestGenerator::Config config;
    bool converter = true;
    // An empty message means that only the kind is compared.
    DeckLinkOutputError expected;
  };
  // Every case starts from a fresh testConfig and changes only what it is about, so a refusal can
  // be traced to that one change.
  auto config = [](auto change) {
    auto c = testConfig();
    change(c);
    return c;
  };
  const std::vector<Case> cases{
      {"zero numerator", config([](auto& c) { c.frameRateNumerator = 0; }), true,
       DeckLinkOutputError::formatMismatch("The selected DeckLink mode has invalid rational timing")},
      {"negative denominator", config([](auto& c) { c.frameRateDenominator = -1; }), true,
       DeckLinkOutputError::formatMismatch("The selected DeckLink mode has invalid rational timing")},
      {"r210 with PQ", config([](auto& c) { c.pixelFormat = DeckLinkPixelFormat::rgb10, c.hdr = OutputTestHDR::pq; }),
       true, DeckLinkOutputError::formatMismatch("RGB SDI output supports SDR test patterns. Select YUV for HDR.")},
      {"r210 with HLG", config([](auto& c) { c.pixelFormat = DeckLinkPixelFormat::rgb10, c.hdr = OutputTestHDR::hlg; }),
       true, DeckLinkOutputError::formatMismatch("RGB SDI output supports SDR test patterns. Select YUV for HDR.")},
      {"no converter", testConfig(), false, DeckLinkOutputError::startFailed("Metal converter unavailable")},
      {"width 0", config([](auto& c) { c.width = 0; }), true,
       DeckLinkOutputError::startFailed("pattern generation failed (0x360)")},
      {"height too large", config([](auto& c) { c.height = 32769; }), true,
       DeckLinkOutputError::startFailed("pattern generation failed (640x32769)")},
      {"mode the card lacks", config([](auto& c) { c.displayMode = dl::fourCC("none"); }), true,
       DeckLinkOutputError::startFailed("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The journal spans all cases, and the cardIsFree probe of the previous case has written to it
    // as well.
    sim.clearJournal();
    OutputTestGeneratorSeams seams;
    // A converter seam that returns null stands for a machine without a usable converter; left
    // unset, the generator keeps its default.
    if (!c.converter) seams.converter = [] { return static_cast<QELGpuConverter*>(nullptr); };
    auto generator = make(c.config, seams);
    const auto result = generator->start();
    ASSERT_FALSE(result.has_value());
    const auto* error = std::get_if<DeckLinkOutputError>(&result.error());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, c.expected.kind);
    if (!c.expected.message.empty()) EXPECT_EQ(error->message, c.expected.message);
    EXPECT_FALSE(generator->isRunning());
    EXPECT_TRUE(calls("ScheduleVideoFrame").empty());
    // The generator still exists here, so the refused start itself must have let go of the card;
    // its destructor cannot have done it. The probe comes after the journal check because it adds
    // calls of its own.
    EXPECT_TRUE(cardIsFree());
  }
}

TEST_F(OutputTestGeneratorTest, TimecodesCountDropFrameAtTheFractionalRates) {
  struct Case {
    std::int64_t mode;
    std::int32_t numerator;
    std::int64_t first;
    std::vector<std::string> expected;  // hours:minutes:seconds of each frame
  };
  // Both runs start two frames short of the minute: 1800 frames at a nominal 30 per second, 3600
  // at 60. The third frame is therefore the first of minute one, where drop-frame counting skips
  // frame numbers but the seconds still read 0:1:0.
  const std::vector<Case> cases{
      {kMode2997, 30000, 1798, {"0:0:59", "0:0:59", "0:1:0"}},
      {kMode5994, 60000, 3598, {"0:0:59", "0:0:59", "0:1:0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.numerator);
    sim.clearJournal();
    auto config = testConfig(c.mode, c.numerator, 1001);
    config.embeddedTimecodeMode = DeckLinkEmbeddedTimecodeMode::rp188;
    OutputTestGeneratorSeams seams;
    seams.firstFrameNumber = c.first;
    auto generator = started(config, seams);
    std::vector<std::string> seconds;
    for (const auto& line : calls("SetTimecodeFromComponents")) {
      // "<format> h:m:s:f <flags>"
      const auto space = line.find(' ');
      const auto last = line.rfind(' ');
      const auto time = line.substr(space + 1, last - space - 1);
      // The flags are the last field; every timecode sent must have the drop-frame bit set, not
      // just those after the minute.
      EXPECT_EQ(std::stoul(line.substr(last + 1)) & bridge_values::kTimecodeFlagDropFrame, 1u) << line;
      // Cuts off the frame field, so only hours, minutes and seconds are compared.
      const auto text = time.substr(0, time.rfind(':'));
      // The first three entries are kept even when they repeat, since two frames share 0:0:59;
      // after that only a change of second is added.
      if (seconds.empty() || seconds.back() != text || seconds.size() < 3) seconds.push_back(text);
    }
    ASSERT_GE(seconds.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(seconds.begin(), seconds.begin() + 3), c.expected);
    const auto lines = calls("SetTimecodeFromComponents");
    // The leading space pins the match to the start of the hours, so that a time such as 10:1:0
    // would not pass.
    EXPECT_NE(lines.back().find(" 0:1:0:"), std::string::npos);
    generator->stop();
  }
}

TEST_F(OutputTestGeneratorTest, HDRSignalsCarryTheTestSignalMetadata) {
  // The second value is the transfer function code of the HDR static metadata, 2 for PQ and 3 for
  // HLG, written as a double to compare with the card's metadata.
  for (const auto& [hdr, eotf] : {std::pair{OutputTestHDR::pq, 2.0}, std::pair{OutputTestHDR::hlg, 3.0}}) {
    SCOPED_TRACE(eotf);
    auto config = testConfig();
    config.hdr = hdr;
    auto generator = started(config);
    EXPECT_TRUE(generator->supportsHDRMetadata());
    EXPECT_TRUE(log.contains("hdr=true"));
    advanceFrames(3);
    const auto aired = sim.airedFrames(card);
    ASSERT_FALSE(aired.empty());
    EXPECT_EQ(aired.back().metadata.at(bridge_values::kMetadataEOTF), eotf);
    generator->stop();
  }
}

// The tone's channel identification, joins and long-run phase.
double goertzelPower(const std::vector<float>& interleaved, std::int64_t channels, std::int64_t channel,
                     double frequency) {
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / 48000);
  double s1 = 0;
  double s2 = 0;
  for (std::size_t i = static_cast<std::size_t>(channel); i < interleaved.size();
       i += static_cast<std::size_t>(channels)) {
    const double s = interleaved[i] + coefficient * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

TEST(ToneGeneratorTest, ChannelIdentificationGivesEachChannelItsOwnTone) {
  const ToneGenerator tone(OutputTestAudio::channelID, 8);
  EXPECT_EQ(tone.frequency(7), 1840);
  std::vector<float> block;
  // 4800 samples are a tenth of a second, in which 1840 Hz makes 184 whole cycles and 1620 Hz
  // makes 162. With whole cycles the tones hardly leak into each other, which is what makes the
  // factor of 1000 below a fair demand.
  tone.render(0, 4800, block);
  ASSERT_EQ(block.size(), 4800u * 8u);
  const double own = goertzelPower(block, 8, 7, 1840);
  EXPECT_GT(own, 1000 * goertzelPower(block, 8, 7, 1620));
  EXPECT_GT(own, 1000 * goertzelPower(block, 8, 6, 1840));
  EXPECT_EQ(ToneGenerator(OutputTestAudio::tone1k, 8).frequency(5), 1000);
  // A channel count of zero is raised to one, and an empty sample range renders an empty block.
  EXPECT_EQ(ToneGenerator(OutputTestAudio::tone1k, 0).channels(), 1);
  EXPECT_TRUE(tone.render(10, 10).empty());
}

TEST(ToneGeneratorTest, BlocksJoinWithoutAPhaseStepAndKeepItAfterADay) {
  const ToneGenerator tone(OutputTestAudio::tone1k, 2);
  std::vector<float> whole, first, second;
  tone.render(0, 3203, whole);
  tone.render(0, 1601, first);
  tone.render(1601, 3203, second);
  first.insert(first.end(), second.begin(), second.end());
  // Exact equality of floats is intended: a sample depends on its absolute position, not on where
  // its block began. The split at 1601 and 3203 is that of the first two video frames at 29.97.
  EXPECT_EQ(first, whole);

  // 4,147,200,000 samples do not fit in 32 bits, hence the 64-bit constant. A day is a whole
  // number of 48-sample periods of the 1 kHz tone, so the same offsets must give identical
  // samples.
  const std::int64_t day = std::int64_t{48000} * 86400;
  std::vector<float> later;
  tone.render(day + 1601, day + 3203, later);
  EXPECT_EQ(later, second);
  // Sample 12 is a quarter of the 48-sample period, where the sine peaks at 1, so the value is the
  // tone's full amplitude. The index is doubled because the block interleaves two channels.
  EXPECT_NEAR(whole[2 * 12], ToneGenerator::kMinus18dBFS * std::sin(2 * std::numbers::pi * 1000 * 12 / 48000), 1e-7);
}

}  // namespace
}  // namespace qel::capture
