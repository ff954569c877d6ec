// The streamer's audio pipeline: its settings, runs and their lifetimes,
// the source lease, failed starts, the controls and what it describes.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/log_capture.hpp"
#include "platform/data/base64.hpp"
#include "platform/runtime/log.hpp"
#include "services/streamer/audio_pipeline.hpp"
#include "services/streamer/streamer_audio_channel_selection.hpp"
#include "streamer_audio_fakes.hpp"

namespace qel::services {
namespace {

using core::AudioChannelLayout;
using core::AudioEncodingSettings;
using core::AudioFormat;
using platform::MediaTime;
using test_audio::eventually;
using test_audio::FakeAudioSource;
using test_audio::floatSamples;
using Lifecycle = AudioPipelineLifecycleError;

// An upper bound for a run to end, long enough for a loaded machine; a healthy run returns much
// sooner.
constexpr auto kIdleWait = std::chrono::seconds(15);

// Fixes the bit rate and the last setting, so the cases differ in format, layout and rate alone.
AudioEncodingSettings settingsOf(AudioFormat format, AudioChannelLayout layout, std::int64_t rate = 48000) {
  return {format, layout, rate, 256000, 0.8};
}

std::shared_ptr<core::SessionDiagnostics> freshDiagnostics() { return std::make_shared<core::SessionDiagnostics>(); }

// Ends a run fully. Waiting matters because tests then read what the callbacks wrote without a
// lock, or start again at once. A failed ASSERT here leaves this helper only, not the calling
// test.
void stopAndSettle(AudioPipeline& pipeline) {
  pipeline.stop();
  ASSERT_TRUE(pipeline.waitUntilIdle(kIdleWait));
}

TEST(StreamerAudioChannelSelection, RawValuesAndTheSettingsEachImplies) {
  using Selection = StreamerAudioChannelSelection;
  EXPECT_EQ(streamerAudioChannelSelectionFromRaw("Auto"), Selection::automatic);
  EXPECT_EQ(streamerAudioChannelSelectionFromRaw("2ch"), Selection::stereo);
  EXPECT_EQ(streamerAudioChannelSelectionFromRaw("8ch"), Selection::surround71);
  EXPECT_EQ(streamerAudioChannelSelectionFromRaw("16ch"), Selection::sixteenChannels);
  // Raw values are matched by exact case, and an unknown or empty string gives no selection
  // instead of a default.
  EXPECT_EQ(streamerAudioChannelSelectionFromRaw("auto"), std::nullopt);
  EXPECT_EQ(streamerAudioChannelSelectionFromRaw(""), std::nullopt);
  EXPECT_EQ(rawValue(Selection::sixteenChannels), "16ch");
  EXPECT_TRUE(isMultichannel(Selection::surround71));
  EXPECT_FALSE(isMultichannel(Selection::automatic));

  struct Case {
    Selection selection;
    AudioFormat format;
    AudioFormat expectedFormat;
    AudioChannelLayout expectedLayout;
  };
  // The mono layout and the 0.1 are there to be replaced: the results carry the layout of the
  // selection and 0.8, while 44100 and 96000 pass through unchanged.
  const AudioEncodingSettings base{AudioFormat::pcm, AudioChannelLayout::mono, 44100, 96000, 0.1};
  // The requested format holds as long as it can carry the layout. Eight channels turn AAC into
  // Opus but leave PCM alone, and sixteen channels turn even PCM into Opus.
  for (const auto& c : std::vector<Case>{
           {Selection::automatic, AudioFormat::aac, AudioFormat::aac, AudioChannelLayout::stereo},
           {Selection::stereo, AudioFormat::pcm, AudioFormat::pcm, AudioChannelLayout::stereo},
           {Selection::surround71, AudioFormat::aac, AudioFormat::opus, AudioChannelLayout::surround71},
           {Selection::surround71, AudioFormat::pcm, AudioFormat::pcm, AudioChannelLayout::surround71},
           {Selection::sixteenChannels, AudioFormat::pcm, AudioFormat::opus, AudioChannelLayout::surround151},
       }) {
    EXPECT_EQ(encodingSettings(c.selection, c.format, base),
              (AudioEncodingSettings{c.expectedFormat, c.expectedLayout, 44100, 96000, 0.8}))
        << rawValue(c.selection);
  }
}

TEST(AudioPipeline, SettingsAreNormalisedPerFormat) {
  struct Case {
    AudioEncodingSettings requested;
    AudioChannelLayout layout;
    std::int64_t rate;
  };
  // AAC goes no wider than 5.1, Opus takes 5.1.1-style wide layouts back to 7.1 except for
  // surround151, and both run at 48 kHz. PCM keeps its layout and rate, with a rate of at least 1.
  // A custom layout becomes mono in AAC and PCM.
  for (const auto& c : std::vector<Case>{
           {settingsOf(AudioFormat::aac, AudioChannelLayout::surround71, 44100), AudioChannelLayout::surround51, 48000},
           {settingsOf(AudioFormat::aac, AudioChannelLayout::custom), AudioChannelLayout::mono, 48000},
           {settingsOf(AudioFormat::opus, AudioChannelLayout::surround151, 96000), AudioChannelLayout::surround151,
            48000},
           {settingsOf(AudioFormat::opus, AudioChannelLayout::surround91), AudioChannelLayout::surround71, 48000},
           {settingsOf(AudioFormat::opus, AudioChannelLayout::surround141), AudioChannelLayout::surround71, 48000},
           {settingsOf(AudioFormat::pcm, AudioChannelLayout::custom, 0), AudioChannelLayout::mono, 1},
           {settingsOf(AudioFormat::pcm, AudioChannelLayout::surround151, -5), AudioChannelLayout::surround151, 1},
           {settingsOf(AudioFormat::pcm, AudioChannelLayout::surround91, 96000), AudioChannelLayout::surround91, 96000},
       }) {
    const auto pipeline = AudioPipeline::create(c.requested, nullptr, true);
    // Starting from a copy of the request also proves that format, bit rate and the last setting
    // come through untouched.
    auto expected = c.requested;
    expected.channelLayout = c.layout;
    expected.sampleRate = c.rate;
    EXPECT_EQ(pipeline->effectiveSettings(), expected);
    // Before the first start there is nothing to describe, so the config is none and neither codec
    // head exists.
    EXPECT_EQ(pipeline->audioConfig(), transport::AudioConfig::none());
    EXPECT_FALSE(pipeline->opusHead().has_value());
    EXPECT_FALSE(pipeline->aacAudioSpecificConfig().has_value());
  }
  // A stem conditioner needs Opus, the surround151 layout and the extension allowed. The two cases
  // after this one each take one of these away and must get null.
  EXPECT_NE(AudioPipeline::create(settingsOf(AudioFormat::opus, AudioChannelLayout::surround151), nullptr, true)
                ->stemConditioner(),
            nullptr);
  EXPECT_EQ(AudioPipeline::create(settingsOf(AudioFormat::opus, AudioChannelLayout::surround151), nullptr, false)
                ->stemConditioner(),
            nullptr);
  EXPECT_EQ(AudioPipeline::create(settingsOf(AudioFormat::opus, AudioChannelLayout::surround71), nullptr, true)
                ->stemConditioner(),
            nullptr);
}

TEST(AudioPipeline, SecondStartWhileRunningLeavesTheSourceAlone) {
  auto capture = test_support::LogCapture(platform::logger("qel.pipeline.audio"));
  const auto pipeline = AudioPipeline::create(settingsOf(AudioFormat::pcm, AudioChannelLayout::stereo), nullptr, true);
  const auto source = std::make_shared<FakeAudioSource>();
  ASSERT_TRUE(pipeline->start(source).has_value());
  // Starting a running pipeline reports success but does nothing, so the source sees a single
  // start.
  ASSERT_TRUE(pipeline->start(source).has_value());
  EXPECT_EQ(source->starts(), 1);
  stopAndSettle(*pipeline);
  // A stop with no run active is a no-op: it neither reaches the source again nor logs a second
  // line.
  pipeline->stop();
  EXPECT_EQ(source->stops(), 1);

  const auto& lines = capture.messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Audio pipeline started: 2ch pcm @ 48000Hz"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Audio pipeline stopped"), 1);

  // A pipeline runs any number of runs in sequence.
  ASSERT_TRUE(pipeline->start(source).has_value());
  stopAndSettle(*pipeline);
  EXPECT_EQ(source->starts(), 2);
  EXPECT_EQ(source->stops(), 2);
}

TEST(AudioPipeline, StartWhileTheRunStopsIsRefused) {
  const auto pipeline = AudioPipeline::create(settingsOf(AudioFormat::pcm, AudioChannelLayout::stereo), nullptr, true);
  const auto source = std::make_shared<FakeAudioSource>();
  ASSERT_TRUE(pipeline->start(source).has_value());
  // Holding the source's stop keeps the pipeline between running and idle for as long as the test
  // needs.
  source->holdStops();
  // Stop blocks while the source is held, so it needs a thread of its own.
  std::thread stopper([&] { pipeline->stop(); });
  // Without this wait, start could come before stop has begun, find the pipeline still running and
  // succeed.
  ASSERT_TRUE(source->waitForStopEntered());

  const auto refused = pipeline->start(source);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), AudioPipelineStartError{Lifecycle::previousRunStopping});
  EXPECT_EQ(refused.error().description(), "The previous audio pipeline is still stopping. Try starting again.");

  // The release has to come before the join, since the stopper thread cannot return while the
  // source is held.
  source->releaseStops();
  stopper.join();
  // A start before the pipeline is idle could be refused again, so the wait comes first.
  ASSERT_TRUE(pipeline->waitUntilIdle(kIdleWait));
  ASSERT_TRUE(pipeline->start(source).has_value());
  stopAndSettle(*pipeline);
}

// The lease belongs to the source, not to the pipeline: a second pipeline with its own idle state
// is still refused. The lease lasts through the first run and its stopping, and ends when that run
// has finished.
TEST(AudioPipeline, OneSourceFeedsOneRunUntilThatRunFinishes) {
  const auto settings = settingsOf(AudioFormat::pcm, AudioChannelLayout::stereo);
  const auto first = AudioPipeline::create(settings, nullptr, true);
  const auto second = AudioPipeline::create(settings, nullptr, true);
  const auto source = std::make_shared<FakeAudioSource>();
  ASSERT_TRUE(first->start(source).has_value());

  // The first pipeline is plainly running here, yet the error is the same one that is given while
  // it stops.
  const auto inUse = second->start(source);
  ASSERT_FALSE(inUse.has_value());
  EXPECT_EQ(inUse.error().description(),
            "The audio capture source is still owned by a stopping pipeline. Try starting again.");

  source->holdStops();
  std::thread stopper([&] { first->stop(); });
  ASSERT_TRUE(source->waitForStopEntered());
  // By now the first pipeline is inside stop, which is not enough to free the source.
  EXPECT_EQ(second->start(source).error(), AudioPipelineStartError{Lifecycle::sourceStillInUse});
  source->releaseStops();
  stopper.join();
  ASSERT_TRUE(first->waitUntilIdle(kIdleWait));

  ASSERT_TRUE(second->start(source).has_value());
  // One start for each successful run: the two refusals never reached the source.
  EXPECT_EQ(source->starts(), 2);
  stopAndSettle(*second);
}

TEST(AudioPipeline, FailedStartsUndoWhatTheyDid) {
  AudioPipeline::Codecs failingOpus;
  // Fails when the Opus encoder is made, so the start breaks off before any audio is handled.
  failingOpus.makeOpus = [](const AudioEncodingSettings&, bool) -> AudioPipeline::Codecs::OpusResult {
    return std::unexpected(core::AudioEncodingError::initializationFailed("no encoder"));
  };
  struct Case {
    const char* name;
    bool alreadyStarted;
    bool sourceFails;
    int starts;
    int stops;
    std::string description;
  };
  // The pipeline undoes only what it did. A source the caller started gets neither a start nor a
  // stop, while one started by the pipeline is stopped again, even when the start itself failed.
  // In the last row the source's error wins over the encoder's, so the source is started before
  // the encoder is made.
  for (const auto& c : std::vector<Case>{
           {"encoder, caller started the source", true, false, 0, 0, "initializationFailed(\"no encoder\")"},
           {"encoder, pipeline started the source", false, false, 1, 1, "initializationFailed(\"no encoder\")"},
           {"source", false, true, 1, 1, "no device"},
       }) {
    const auto source = std::make_shared<FakeAudioSource>();
    if (c.sourceFails) source->failStartWith("no device");
    const auto pipeline = AudioPipeline::create(settingsOf(AudioFormat::opus, AudioChannelLayout::stereo), nullptr,
                                                true, failingOpus);
    const auto failed = pipeline->start(source, c.alreadyStarted);
    ASSERT_FALSE(failed.has_value()) << c.name;
    EXPECT_EQ(failed.error().description(), c.description) << c.name;
    EXPECT_EQ(source->starts(), c.starts) << c.name;
    EXPECT_EQ(source->stops(), c.stops) << c.name;
    // A wait of zero can succeed only if the pipeline was already idle when the failed start
    // returned.
    EXPECT_TRUE(pipeline->waitUntilIdle(std::chrono::milliseconds(0))) << c.name;

    // The source is free again and the pipeline is idle, not stopping.
    const auto other = AudioPipeline::create(settingsOf(AudioFormat::pcm, AudioChannelLayout::stereo), nullptr, true);
    if (!c.sourceFails) {
      // Taking the source with a second pipeline proves that the failed start gave its lease back.
      // This one uses PCM and the normal codecs, so the scripted Opus failure does not touch it.
      ASSERT_TRUE(other->start(source, true).has_value()) << c.name;
      stopAndSettle(*other);
    }
    // The retry must fail for the same cause as before. A leaked run or lease would show up as one
    // of the lifecycle errors instead.
    EXPECT_EQ(pipeline->start(source).error().description(), c.description) << c.name;
  }
}

TEST(AudioPipeline, AacEncodeErrorIsLoggedAndTheNextBlockGoesOn) {
  auto capture = test_support::LogCapture(platform::logger("qel.pipeline.audio"));
  AudioPipeline::Codecs scripted;
  std::atomic<int> calls{0};
  scripted.encodeAac = [&](codecs::AACEncoderWrapper& encoder, const core::CapturedAudioSamples& block) {
    // The third call is block 2. It returns an error and never reaches the real encoder, which
    // therefore sees a gap in the input.
    if (++calls == 3) return codecs::AudioEncodeResult{{}, core::AudioEncodingError::encodingFailed("scripted")};
    return encoder.encode(block);
  };
  const auto diagnostics = freshDiagnostics();
  const auto pipeline =
      AudioPipeline::create(settingsOf(AudioFormat::aac, AudioChannelLayout::stereo), diagnostics, true, scripted);
  std::mutex unitsLock;
  std::vector<core::EncodedAudio> units;
  pipeline->setEncodedCallback([&](const core::EncodedAudio& unit) {
    std::lock_guard guard(unitsLock);
    units.push_back(unit);
  });
  const auto source = std::make_shared<FakeAudioSource>();
  for (int block = 0; block < 8; ++block) {
    // Each block is exactly one AAC unit of 1024 frames, so units and blocks can be matched one to
    // one.
    source->push(floatSamples(std::vector<float>(2 * 1024, 0.1f), 2, MediaTime(1024 * block, 48000)));
  }
  ASSERT_TRUE(pipeline->start(source).has_value());
  // Blocks 0 and 1 prime the encoder and block 2 is dropped; blocks 3 to 7
  // release the units of blocks 0, 1, 3, 4 and 5, each at its own time.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(unitsLock);
    return units.size() == 5 && source->pending() == 0;
  }));
  stopAndSettle(*pipeline);
  EXPECT_EQ(std::count(capture.messages().begin(), capture.messages().end(),
                       "AAC encode failed: encodingFailed(\"scripted\")"),
            1);
  // The counter goes by blocks taken from the source, not by units sent: 8 blocks count, although
  // one failed and two are still inside the encoder.
  EXPECT_EQ(diagnostics->audioFramesSent.load(), 8u);
  std::uint64_t bytes = 0;
  for (const auto& unit : units) bytes += static_cast<std::uint64_t>(unit.dataSize());
  EXPECT_EQ(diagnostics->audioBytesSent.load(), bytes);
  std::vector<MediaTime> times;
  for (const auto& unit : units) times.push_back(unit.timestamp);
  // The stamp 2048 of the failed block is missing and the later ones are not moved up to close the
  // gap, so sound after an error stays at its own time.
  EXPECT_EQ(times, (std::vector<MediaTime>{MediaTime(0, 48000), MediaTime(1024, 48000), MediaTime(3072, 48000),
                                           MediaTime(4096, 48000), MediaTime(5120, 48000)}));
}

TEST(AudioPipeline, AudioDelayIsClampedAndShiftsEveryBlock) {
  struct Case {
    double seconds;
    std::int64_t micros;
  };
  const auto pipeline = AudioPipeline::create(settingsOf(AudioFormat::pcm, AudioChannelLayout::stereo), nullptr, true);
  // The range is 0 to 60 s, rounded to the nearest microsecond: 0.0000005 s is half a microsecond
  // and becomes 1. Infinity gives 0 and not the upper limit, so a value that is not finite means
  // no delay.
  for (const auto& c : std::vector<Case>{{0.25, 250'000},
                                         {90, 60'000'000},
                                         {-1, 0},
                                         {0.0000005, 1},
                                         {std::numeric_limits<double>::infinity(), 0},
                                         {std::numeric_limits<double>::quiet_NaN(), 0}}) {
    pipeline->setAudioDelay(c.seconds);
    EXPECT_EQ(pipeline->audioDelayMicros(), c.micros) << c.seconds;
  }
}

TEST(AudioPipeline, PcmRunHandsOutConditionedFloatsAndCountsThem) {
  const auto diagnostics = freshDiagnostics();
  const auto pipeline =
      AudioPipeline::create(settingsOf(AudioFormat::pcm, AudioChannelLayout::stereo), diagnostics, true);
  // With the limiter on, its 144-frame lead-in would push these one- and two-frame blocks out as
  // silence.
  pipeline->setLimiterEnabled(false);
  pipeline->setAudioDelay(0.25);
  struct Delivery {
    std::vector<float> samples;
    std::uint64_t timestampUs;
  };
  std::mutex lock;
  std::vector<Delivery> deliveries;
  std::vector<std::int64_t> meteredChannels;
  pipeline->setRawCallback([&](std::span<const std::uint8_t> bytes, std::uint64_t timestampUs) {
    std::lock_guard guard(lock);
    deliveries.push_back({test_audio::floatsIn(bytes), timestampUs});
  });
  pipeline->setMeterCallback([&](const core::CapturedAudioSamples& block) {
    std::lock_guard guard(lock);
    meteredChannels.push_back(block.channelCount);
  });
  const auto source = std::make_shared<FakeAudioSource>();
  source->push(floatSamples({0.5f, -0.25f, 1.5f, 0.0f}, 2, MediaTime(3, 1)));
  // The second block lies before time zero, which the unsigned microsecond stamp of the callback
  // cannot express.
  source->push(floatSamples({0.1f, 0.2f}, 2, MediaTime(-2, 1)));
  ASSERT_TRUE(pipeline->start(source).has_value());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(lock);
    return deliveries.size() == 2;
  }));
  stopAndSettle(*pipeline);
  // The sample of 1.5 comes out as 1.0, so the output is clipped to full scale even with the
  // limiter off.
  EXPECT_EQ(deliveries[0].samples, (std::vector<float>{0.5f, -0.25f, 1.0f, 0.0f}));
  // 3 s plus the delay of 0.25 s, in microseconds.
  EXPECT_EQ(deliveries[0].timestampUs, 3'250'000u);
  // −2 s plus the delay is still before zero.
  EXPECT_EQ(deliveries[1].timestampUs, 0u);
  EXPECT_EQ(meteredChannels, (std::vector<std::int64_t>{2, 2}));
  // Two blocks were delivered, although they hold three audio frames. The bytes are those of six
  // floats, 6 x 4 = 24.
  EXPECT_EQ(diagnostics->audioFramesSent.load(), 2u);
  EXPECT_EQ(diagnostics->audioBytesSent.load(), 24u);
}

TEST(AudioPipeline, SixteenChannelGainsSplitAtEight) {
  const auto pipeline =
      AudioPipeline::create(settingsOf(AudioFormat::opus, AudioChannelLayout::surround151), nullptr, true);
  std::vector<float> gains;
  // Sixteen different gains from 1/16 to 1, so a shift by one channel or a swap of the two halves
  // would be seen.
  for (int i = 1; i <= 16; ++i) gains.push_back(static_cast<float>(i) / 16);
  pipeline->setChannelGains(gains);
  ASSERT_NE(pipeline->stemConditioner(), nullptr);
  EXPECT_EQ(pipeline->programmeConditioner().gain.resolvedGains(16), gains);
  // The stem conditioner numbers its channels from 0, so its first gain is the ninth of the list,
  // 9/16.
  EXPECT_EQ(pipeline->stemConditioner()->gain.resolvedGains(8), std::vector<float>(gains.begin() + 8, gains.end()));

  const std::vector<float> eight(8, 0.5f);
  pipeline->setChannelGains(eight);
  // A list that ends at channel 8 puts the stems back to unity. Keeping the gains set before would
  // leave them at levels no longer asked for.
  EXPECT_EQ(pipeline->stemConditioner()->gain.resolvedGains(8), std::vector<float>(8, 1.0f));

  pipeline->setMuted(true);
  pipeline->setLimiterEnabled(false);
  pipeline->setLimiterCeiling(-20);
  // Mute, limiter switch and ceiling must reach both conditioners, or the stems would keep
  // sounding after a mute. A ceiling of -20 dB is raised to the lowest one allowed, -12 dB, about
  // 0.251 in linear terms.
  for (const auto* conditioner : {&pipeline->programmeConditioner(), pipeline->stemConditioner()}) {
    EXPECT_FALSE(conditioner->gain.isUnity());
    EXPECT_TRUE(conditioner->limiter.isBypassed());
    EXPECT_EQ(conditioner->limiter.ceilingLinear(), static_cast<float>(std::pow(10.0, -12.0 / 20)));
  }
}

TEST(AudioPipeline, AudioConfigDescribesTheRun) {
  struct Case {
    const char* name;
    AudioEncodingSettings settings;
    bool allowsExtension;
    std::int64_t channels;
    bool sourceDiscrete;
  };
  // Sixteen-channel Opus is described as 8 channels with or without stems, and layouts wider than
  // stereo are marked source-discrete.
  for (const auto& c : std::vector<Case>{
           {"stereo opus", settingsOf(AudioFormat::opus, AudioChannelLayout::stereo), true, 2, false},
           {"16-channel opus", settingsOf(AudioFormat::opus, AudioChannelLayout::surround151), true, 8, true},
           {"16-channel opus without stems", settingsOf(AudioFormat::opus, AudioChannelLayout::surround151), false, 8,
            true},
           {"aac 5.1", settingsOf(AudioFormat::aac, AudioChannelLayout::surround51), true, 6, true},
           {"pcm 6 channels", settingsOf(AudioFormat::pcm, AudioChannelLayout::surround51), true, 6, true},
           {"pcm stereo", settingsOf(AudioFormat::pcm, AudioChannelLayout::stereo), true, 2, false},
       }) {
    const auto pipeline = AudioPipeline::create(c.settings, nullptr, c.allowsExtension);
    const auto source = std::make_shared<FakeAudioSource>(48000, c.channels);
    ASSERT_TRUE(pipeline->start(source).has_value()) << c.name;
    const auto format = c.settings.format;
    const auto codec = format == AudioFormat::pcm   ? transport::SMAudioCodec::pcm
                       : format == AudioFormat::aac ? transport::SMAudioCodec::aac
                                                    : transport::SMAudioCodec::opus;
    std::optional<std::string> asc;
    // Both heads are read while the run is active, then compared in their base64 form, which is
    // how the config holds them.
    if (auto bytes = pipeline->aacAudioSpecificConfig()) asc = platform::base64Encode(*bytes);
    std::optional<std::string> head;
    if (auto bytes = pipeline->opusHead()) head = platform::base64Encode(*bytes);
    const auto config = pipeline->audioConfig();
    // The extension head is taken from the config itself, so this comparison says nothing about
    // it. Whether it is present is checked separately below.
    EXPECT_EQ(config, transport::AudioConfig(codec, 48000, c.channels, 24,
                                             c.sourceDiscrete ? std::optional<std::string>("source-discrete")
                                                              : std::nullopt,
                                             asc, head, std::nullopt, config.opusExtensionHeadBase64))
        << c.name;
    EXPECT_EQ(asc.has_value(), format == AudioFormat::aac) << c.name;
    EXPECT_EQ(head.has_value(), format == AudioFormat::opus) << c.name;
    const bool stems = c.settings.channelLayout == AudioChannelLayout::surround151 && c.allowsExtension;
    EXPECT_EQ(config.opusExtensionHeadBase64.has_value(), stems) << c.name;
    stopAndSettle(*pipeline);
    // The description belongs to the run: once that has ended, the pipeline is back to describing
    // nothing.
    EXPECT_EQ(pipeline->audioConfig(), transport::AudioConfig::none()) << c.name;
  }
}

// Stop on one thread while the capture thread ends on its own: whichever
// finishes second ends the run, exactly once.
TEST(AudioPipeline, RunFinishesExactlyOnceWhileStopRacesTheCaptureEnd) {
  auto capture = test_support::LogCapture(platform::logger("qel.pipeline.audio"));
  const auto pipeline = AudioPipeline::create(settingsOf(AudioFormat::pcm, AudioChannelLayout::stereo), nullptr, true);
  const auto source = std::make_shared<FakeAudioSource>();
  constexpr int kRounds = 1000;
  for (int round = 0; round < kRounds; ++round) {
    // One short block a round gives the capture thread little to do, so it can reach its end close
    // to the moment of stop.
    source->push(floatSamples({0.1f, 0.1f}, 2, MediaTime(round, 1)));
    ASSERT_TRUE(pipeline->start(source).has_value()) << round;
    // Odd rounds give the capture thread a chance to run before stop and even rounds stop at once,
    // so both orders get their turn.
    if (round % 2 == 1) std::this_thread::yield();
    pipeline->stop();
    // The next round starts the same pipeline with the same source, which would be refused while
    // this run is still finishing.
    ASSERT_TRUE(pipeline->waitUntilIdle(kIdleWait)) << round;
  }
  EXPECT_EQ(source->starts(), kRounds);
  // A run finished twice would push the stops or the log lines above the number of rounds, and one
  // never finished would leave them short.
  EXPECT_EQ(source->stops(), kRounds);
  const auto& lines = capture.messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Audio pipeline stopped"), kRounds);
}

}  // namespace
}  // namespace qel::services
