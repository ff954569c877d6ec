// Stream descriptions no sender produces, through the view model's audio and
// video roads on virtual time with the virtual audio device: each is refused
// or played, nothing is sized from a number beyond what the player plays,
// and a good description afterwards plays. Also the speaker output whose
// start fails only after more than a second: its retry runs as a task of its
// own, after the audio state lock is released.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/audio_road/player_audio_road.hpp"
#include "app/support/player_model_parts.hpp"
#include "app_test_support.hpp"
#include "media/audio_player.hpp"
#include "media/display_link_provider.hpp"
#include "platform/audio/virtual_audio_device.hpp"
#include "platform/data/base64.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;
using transport::AudioConfig;
using transport::SMAudioCodec;

// Each test builds a rig, passes it an altered description through describe(), which runs the
// session's metadata handler and drains the loop, and then reads the outcome from the locked road
// states and the published values. The rig's speaker factory notes each request before it creates
// a player, so a description refused early can be told from a speaker that was asked for and
// failed. hostileDescription() supplies a well-formed base and the cases change parts of it, which
// ties a refusal to the changed part. Time moves only on the loop's manual clocks, and the retry
// test steps them by hand.
constexpr double kHostileNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kHostileInfinity = std::numeric_limits<double>::infinity();
// Multiplying this by 2 overflows a signed 64-bit integer, and cutting it to 32 bits gives -1, so
// a shape has to be judged on the full value before a size is computed from it.
constexpr std::int64_t kHostileLargest = std::numeric_limits<std::int64_t>::max();

// What the speaker factory was asked for.
struct HostileSpeakerRequest {
  std::int64_t sampleRate;
  std::int64_t channels;
};

// A view model with a started pipeline whose speaker outputs play on the
// virtual device. `slowFailures` speaker starts each take 1.5 s of virtual
// time and then fail.
struct HostileDescriptionRig {
  // Member order matters: `device` is built from `base.loop`, so `base` comes first, and `vm` is
  // destroyed before the device, the request list and the loop that the speaker factory uses.
  test::ViewModelRig base;
  platform::audio::VirtualAudioDevice device{*base.loop, {.channels = 16, .acceptsAnyFormat = true}};
  std::vector<HostileSpeakerRequest> speakerRequests;
  // Set after construction and before the first description. The factory counts it down, so with 2
  // the first two starts fail and the third goes through.
  int slowFailures = 0;
  std::shared_ptr<test::PlayerModelParts> vm;
  // Together with `generation` this names the running pipeline; both go along with each
  // description and each audio packet.
  platform::Uuid attempt = platform::Uuid::generate();
  std::uint64_t generation = 0;

  // The speaker factory is replaced before the view model is created from the runtime, and the
  // attempt is begun before the pipeline that belongs to it is started. The factory captures
  // `this`, so a rig must stay at the address where it was built.
  HostileDescriptionRig() {
    auto runtime = base.runtime();
    runtime.makeAudioPlayer = [this](const media::AudioPlayer::Options& options) {
      speakerRequests.push_back({options.sampleRate, options.channelCount});
      if (slowFailures > 0) {
        --slowFailures;
        // The clock moves inside the factory call, so the caller sees 1.5 s pass during the start
        // itself. That is longer than the one-second retry delay: a deadline counted from before
        // the start would already be due on return.
        base.loop->manualClocks().advance(1500ms);
        // Arms a single refusal for each counted failure, so no refusal is left over for the start
        // that is meant to succeed.
        device.refuseStarts(1);
      }
      return media::AudioPlayer::create(options, {base.loop, &device, nullptr, {}});
    };
    vm = test::PlayerModelParts::create(runtime, "https://service.test", base.injectedDefaults);
    vm->session().state().connectionAttemptLifecycle.begin(attempt);
    generation = vm->session().startPlaybackPipeline(attempt);
    base.loop->runUntilIdle();
  }
  // The retry is cancelled before the loop is drained, so that a pending one cannot ask the
  // factory for another speaker during teardown. The player is fetched after the drain, copied out
  // under the lock and stopped once the lock is released.
  ~HostileDescriptionRig() {
    if (const auto link = vm->mainState().displayLink) link->stop();
    vm->audioRoad().state().with([](PlayerAudioState& audio) {
      if (audio.audioOutputRetryTask) audio.audioOutputRetryTask->cancel();
    });
    base.loop->runUntilIdle();
    const auto player = vm->audioRoad().state().with([](PlayerAudioState& audio) { return audio.audioPlayer; });
    if (player) player->stop();
  }

  // Draining the loop finishes the work the handler posted, so callers can assert at once. It does
  // not step time forward, so a retry due a second later is still pending on return.
  void describe(const transport::StreamMetadata& metadata) {
    vm->session().handleStreamMetadata(metadata, generation, attempt);
    base.loop->runUntilIdle();
  }
  // Runs `read` under the audio state lock. The plain `auto` return type hands back a value, never
  // a reference into the state; a returned shared pointer keeps its player alive after the lock is
  // released.
  template <class F>
  auto audio(F&& read) {
    return vm->audioRoad().state().with(std::forward<F>(read));
  }
  template <class F>
  auto video(F&& read) {
    return vm->videoRoad().state().with(std::forward<F>(read));
  }
  std::optional<std::string> error() { return vm->published().errorMessage.value(); }
  // On a fresh rig this is 0 after a description that was ignored and 1 after the first one
  // accepted, which separates "ignored whole" from "accepted with its audio refused".
  std::uint64_t acceptedDescriptions() {
    return video([](const PlayerVideoState& v) { return v.streamMetadataRevision; });
  }
  // Samples the speaker took in from 20 ms of 16-bit PCM.
  std::int64_t playPCMPacket(std::int64_t channels, std::int64_t timestampUs) {
    // 960 frames are 20 ms at 48,000 Hz (48,000 x 0.02), but 5 ms at 192,000 Hz. Call this only
    // with a channel count that was accepted: 16 channels make 15,360 samples or 30,720 bytes,
    // while a hostile count would size the vector itself.
    std::vector<std::int16_t> samples(static_cast<std::size_t>(960 * channels), 6000);
    std::vector<std::uint8_t> bytes(samples.size() * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    vm->audioRoad().ingestAudioPacket(bytes, timestampUs, std::nullopt, generation, attempt);
    const auto player = audio([](PlayerAudioState& a) { return a.audioPlayer; });
    // Without a player the result is 0, so a caller expecting more than 0 fails its check instead
    // of dereferencing null.
    if (!player) return 0;
    const auto snapshot = player->snapshot();
    // Audio may still wait in the ring or already be scheduled, so both are added. The sum is only
    // good for a comparison with 0, not as an exact length.
    return snapshot.ringSamples + snapshot.scheduledFrames;
  }
  // Nothing was ever sized beyond what the player plays.
  void expectBoundedRequests() {
    // The loop passes when no speaker was requested, as may happen after a refusal; the configured
    // values are therefore checked as well, since they could hold a hostile number without any
    // request.
    for (const auto& request : speakerRequests) {
      EXPECT_TRUE(isPlayableAudioShape(request.sampleRate, request.channels))
          << request.sampleRate << " Hz, " << request.channels << " channels";
    }
    audio([](PlayerAudioState& a) {
      EXPECT_LE(a.configuredAudioChannels, kPlayableAudioChannelLimit);
      EXPECT_LE(a.configuredAudioSampleRate, kHighestPlayableSampleRate);
    });
  }
};

transport::StreamMetadata hostileDescription(AudioConfig audio) {
  transport::StreamMetadata metadata;
  metadata.streamId = "programme";
  metadata.name = "Programme";
  metadata.startTime = platform::SystemTime{} + std::chrono::seconds(1'800'000'000);
  // The picture tests rely on these values: 1280x720 is later expected as "1280x720" and the rate
  // 50/1 as "50fps".
  metadata.video =
      transport::VideoConfig(transport::SMVideoCodec::h265, 1280, 720, 50, 1, 10, transport::ChromaSubsampling::yuv420,
                             false, false, 8'000'000, transport::ColorConfig::hdr10());
  metadata.audio = std::move(audio);
  return metadata;
}

// The depth is fixed at 16 bits to match the samples playPCMPacket() writes.
AudioConfig hostilePCM(std::int64_t channels, std::int64_t rate = 48000) {
  return AudioConfig(SMAudioCodec::pcm, rate, channels, 16);
}

// An Opus identification header of mapping family 255 (discrete channels,
// one stream each) for `channels` channels.
std::string hostileOpusHead(std::uint8_t channels) {
  // The fixed part takes 21 bytes and the channel mapping one byte per channel, so 255 channels
  // give 276 bytes, or 368 base64 characters.
  std::vector<std::uint8_t> head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd'};
  head.insert(head.end(), {1, channels});       // version, channel count
  head.insert(head.end(), {0, 0});              // pre-skip
  // Little-endian: 0x80 + 0xBB x 256 = 128 + 47,872 = 48,000.
  head.insert(head.end(), {0x80, 0xBB, 0, 0});  // input rate 48,000 Hz
  head.insert(head.end(), {0, 0});              // output gain
  head.insert(head.end(), {255, channels, 0});  // family, streams, coupled streams
  for (int channel = 0; channel < channels; ++channel) head.push_back(static_cast<std::uint8_t>(channel));
  return platform::base64Encode(head);
}

TEST(PlayerHostileDescription, AudioBeyondTheSpeakerPathIsRefusedAndAGoodDescriptionAfterwardsPlays) {
  // Only refused PCM puts a message in front of the user; a refused Opus or AAC description leaves
  // the error empty, hence two kinds of refusal.
  enum class Outcome { plays, refusedWithPCMMessage, refusedSilently };
  struct Case {
    const char* name;
    AudioConfig audio;
    Outcome outcome;
  };
  // Limits are tested in pairs, such as 16 against 17 channels and 192,000 against 192,001 Hz. The
  // Opus rate of 4,000,000,000 does not fit a signed 32-bit integer, where it would wrap to
  // -294,967,296. In the stereo case the description itself is harmless and only its header
  // carries the hostile count.
  const std::vector<Case> cases = {
      {"PCM without channels", hostilePCM(0), Outcome::refusedWithPCMMessage},
      {"PCM of 9 channels", hostilePCM(9), Outcome::plays},
      {"PCM of 16 channels", hostilePCM(16), Outcome::plays},
      {"PCM of 17 channels", hostilePCM(17), Outcome::refusedWithPCMMessage},
      {"PCM of 255 channels", hostilePCM(255), Outcome::refusedWithPCMMessage},
      {"PCM of 65,535 channels", hostilePCM(65'535), Outcome::refusedWithPCMMessage},
      {"PCM of the largest channel count", hostilePCM(kHostileLargest), Outcome::refusedWithPCMMessage},
      {"PCM at 0 Hz", hostilePCM(2, 0), Outcome::refusedWithPCMMessage},
      {"PCM at a negative rate", hostilePCM(2, -48000), Outcome::refusedWithPCMMessage},
      {"PCM at 7,349 Hz", hostilePCM(2, 7'349), Outcome::refusedWithPCMMessage},
      {"PCM at 192,000 Hz", hostilePCM(2, 192'000), Outcome::plays},
      {"PCM at 192,001 Hz", hostilePCM(2, 192'001), Outcome::refusedWithPCMMessage},
      {"PCM at a billion Hz", hostilePCM(2, 1'000'000'000), Outcome::refusedWithPCMMessage},
      {"PCM at the largest rate", hostilePCM(2, kHostileLargest), Outcome::refusedWithPCMMessage},
      {"Opus of 17 channels", AudioConfig(SMAudioCodec::opus, 48000, 17, 24), Outcome::refusedSilently},
      {"Opus of 65,535 channels", AudioConfig(SMAudioCodec::opus, 48000, 65'535, 24), Outcome::refusedSilently},
      {"Opus at an absurd rate", AudioConfig(SMAudioCodec::opus, 4'000'000'000, 2, 24), Outcome::refusedSilently},
      {"Opus of 9 channels without a header: no decoder", AudioConfig(SMAudioCodec::opus, 48000, 9, 24),
       Outcome::refusedSilently},
      {"Opus described as stereo whose header announces 255 channels",
       AudioConfig(SMAudioCodec::opus, 48000, 2, 24, std::nullopt, std::nullopt, hostileOpusHead(255)),
       Outcome::refusedSilently},
      {"AAC of 255 channels", AudioConfig(SMAudioCodec::aac, 48000, 255, 24), Outcome::refusedSilently},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostileDescriptionRig rig;
    rig.describe(hostileDescription(c.audio));
    const bool playing = rig.audio([](PlayerAudioState& a) { return a.audioPlayer != nullptr; });
    if (c.outcome == Outcome::plays) {
      EXPECT_TRUE(playing);
      EXPECT_EQ(rig.vm->published().audioChannelCount.value(), c.audio.channelCount);
      // The packet is raw PCM, which works here because the cases expected to play are all PCM.
      EXPECT_GT(rig.playPCMPacket(c.audio.channelCount, 0), 0);
      EXPECT_EQ(rig.error(), std::nullopt);
    } else {
      // A refusal must look like a stream without audio: no player, codec `none` and a channel
      // count of 0, with nothing of the refused shape left in the state.
      EXPECT_FALSE(playing);
      EXPECT_EQ(rig.audio([](PlayerAudioState& a) { return a.audioCodec; }), SMAudioCodec::none);
      EXPECT_EQ(rig.vm->published().audioChannelCount.value(), 0);
      EXPECT_EQ(rig.error(), c.outcome == Outcome::refusedWithPCMMessage
                                 ? std::optional<std::string>(kUnsupportedPCMMessage)
                                 : std::nullopt);
    }
    // The picture of the same description is played either way.
    EXPECT_EQ(rig.vm->published().streamResolution.value(), "1280x720");
    rig.expectBoundedRequests();

    // A good description afterwards plays and clears the message.
    auto good = hostileDescription(hostilePCM(2));
    // The second description goes to the same rig under another stream id, so it has to replace
    // whatever the first one left behind.
    good.streamId = "next";
    rig.describe(good);
    EXPECT_TRUE(rig.audio([](PlayerAudioState& a) { return a.audioPlayer != nullptr; }));
    EXPECT_EQ(rig.vm->published().audioChannelCount.value(), 2);
    EXPECT_EQ(rig.error(), std::nullopt);
    EXPECT_GT(rig.playPCMPacket(2, 1'000'000), 0);
    rig.expectBoundedRequests();
  }
}

TEST(PlayerHostileDescription, PictureBeyondWhatASenderProducesIsIgnoredWholeAndAGoodDescriptionAfterwardsPlays) {
  struct Case {
    const char* name;
    std::int64_t width;
    std::int64_t height;
    std::int64_t numerator;
    std::int64_t denominator;
    double frameRate;
    std::int64_t bitDepth;
    bool plays;
  };
  // The size limit is tested at 16,384 and 16,385. In the not-a-number case the fraction stays a
  // valid 50/1, so only the double can give it away; NaN compares false with every bound, so a
  // plain range check for bad values would let it through.
  const std::vector<Case> cases = {
      {"0x0", 0, 0, 50, 1, 50.0, 10, false},
      {"65,535x65,535", 65'535, 65'535, 50, 1, 50.0, 10, false},
      {"16,385 wide", 16'385, 1080, 50, 1, 50.0, 10, false},
      {"negative height", 1920, -1080, 50, 1, 50.0, 10, false},
      {"the largest size", kHostileLargest, kHostileLargest, 50, 1, 50.0, 10, false},
      {"16,384x16,384", 16'384, 16'384, 50, 1, 50.0, 10, true},
      {"a frame rate that is not a number", 1920, 1080, 50, 1, kHostileNaN, 10, false},
      {"an infinite frame rate", 1920, 1080, 50, 0, kHostileInfinity, 10, false},
      {"a frame rate of 0", 1920, 1080, 0, 1, 0.0, 10, false},
      {"a frame rate above 1,000", 1920, 1080, 1'001, 1, 1001.0, 10, false},
      {"a bit depth of 0", 1920, 1080, 50, 1, 50.0, 0, false},
      {"a bit depth of 255", 1920, 1080, 50, 1, 50.0, 255, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostileDescriptionRig rig;
    // Its audio would be refused too: a description ignored whole leaves the
    // audio road as it was.
    auto hostile = hostileDescription(hostilePCM(65'535));
    // The fields are overwritten after construction, so the handler receives exactly these
    // numbers.
    hostile.video.width = c.width;
    hostile.video.height = c.height;
    hostile.video.frameRateNumerator = c.numerator;
    hostile.video.frameRateDenominator = c.denominator;
    hostile.video.frameRate = c.frameRate;
    hostile.video.bitDepth = c.bitDepth;
    rig.describe(hostile);
    if (c.plays) {
      EXPECT_EQ(rig.acceptedDescriptions(), 1U);
      EXPECT_EQ(rig.vm->published().streamResolution.value(), std::to_string(c.width) + "x" + std::to_string(c.height));
      // The message shows that the audio road did judge the 65,535 channels once the picture was
      // accepted. In the other branch its absence, with no configured signature, shows that the
      // audio was never looked at.
      EXPECT_EQ(rig.error(), std::string(kUnsupportedPCMMessage));
    } else {
      EXPECT_EQ(rig.acceptedDescriptions(), 0U);
      EXPECT_EQ(rig.vm->published().streamResolution.value(), std::nullopt);
      EXPECT_FALSE(rig.video([](const PlayerVideoState& v) { return v.reviewSourceReference.has_value(); }));
      EXPECT_FALSE(rig.audio([](PlayerAudioState& a) { return a.configuredAudioSignature.has_value(); }));
      EXPECT_EQ(rig.error(), std::nullopt);
    }
    EXPECT_TRUE(rig.speakerRequests.empty());

    rig.describe(hostileDescription(hostilePCM(2)));
    EXPECT_EQ(rig.vm->published().streamResolution.value(), "1280x720");
    EXPECT_EQ(rig.vm->published().streamFPS.value(), "50fps");
    EXPECT_EQ(rig.vm->published().audioChannelCount.value(), 2);
    EXPECT_GT(rig.playPCMPacket(2, 0), 0);
  }
}

TEST(PlayerHostileDescription, ColourValuesThatAreNotFiniteNumbersAreDroppedAndThePictureIsDescribed) {
  struct Case {
    const char* name;
    std::optional<double> maxLuminance;
    std::optional<double> minLuminance;
    double primaryCoordinate;
    bool keepsMasteringMetadata;
  };
  // A luminance that is not finite drops the whole mastering block, chromaticities included. A bad
  // chromaticity drops only the primaries and keeps the luminance, so `keepsMasteringMetadata` is
  // true for those two rows.
  const std::vector<Case> cases = {
      {"finite values are kept", 1000.0, 0.005, 0.68, true},
      {"a peak that is not a number", kHostileNaN, 0.005, 0.68, false},
      {"an infinite peak", kHostileInfinity, 0.005, 0.68, false},
      {"a black level that is not a number", 1000.0, kHostileNaN, 0.68, false},
      {"a chromaticity that is not a number", 1000.0, 0.005, kHostileNaN, true},
      {"an infinite chromaticity", 1000.0, 0.005, -kHostileInfinity, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostileDescriptionRig rig;
    auto description = hostileDescription(hostilePCM(2));
    // Written past the colour block's constructor, as only code in process can.
    auto& color = description.video.color;
    color.maxMasteringLuminance = c.maxLuminance;
    color.minMasteringLuminance = c.minLuminance;
    // Only the first coordinate varies; the others are finite, so one bad number has to be enough
    // to drop the primaries as a whole.
    color.masteringDisplayPrimaries =
        transport::MasteringDisplayPrimaries{{c.primaryCoordinate, 0.32, 0.265, 0.69, 0.15, 0.06}, {0.3127, 0.329}};
    rig.describe(description);

    EXPECT_EQ(rig.acceptedDescriptions(), 1U);
    EXPECT_TRUE(rig.vm->published().isHDRActive.value());
    const auto received = rig.video([](const PlayerVideoState& v) { return v.receivedColorConfig; });
    ASSERT_TRUE(received);
    ASSERT_TRUE(received->hdrMetadata);  // the light levels stay
    const auto& metadata = *received->hdrMetadata;
    EXPECT_EQ(metadata.maxContentLightLevel, 1000);
    // The field is a plain number, so 0 stands for dropped; 1000 is the first row's peak carried
    // over.
    EXPECT_EQ(metadata.maxDisplayMasteringLuminance, c.keepsMasteringMetadata ? 1000U : 0U);
    if (metadata.displayPrimaries) {
      const auto& p = *metadata.displayPrimaries;
      for (double value : {p.redX, p.redY, p.greenX, p.greenY, p.blueX, p.blueY}) EXPECT_TRUE(std::isfinite(value));
    }
    // With a NaN chromaticity and a peak of 1000.0 the right side is false && true, so no
    // primaries are expected although the luminance stays. With a NaN peak it is true && false,
    // with the same result.
    EXPECT_EQ(metadata.displayPrimaries.has_value(), std::isfinite(c.primaryCoordinate) && c.keepsMasteringMetadata);
  }
}

TEST(PlayerHostileDescription, ASpeakerThatFailsAfterMoreThanASecondIsRetriedOnTheLoopNotInsideTheLock) {
  HostileDescriptionRig rig;
  rig.slowFailures = 2;
  // Stays empty if the posted task never runs, which the assertion below then tells apart from a
  // call that made no request.
  std::optional<std::size_t> requestsWhenConfigured;
  bool loopWentOn = false;
  // On the loop, as a description or a retry runs in the program: a task
  // launched from there may start at once on the same thread.
  rig.base.loop->post([&] {
    rig.vm->session().handleStreamMetadata(hostileDescription(hostilePCM(2)), rig.generation, rig.attempt);
    requestsWhenConfigured = rig.speakerRequests.size();
    // Posted from inside the running task, so it can run only after handleStreamMetadata() has
    // returned and the loop has moved on.
    rig.base.loop->post([&] { loopWentOn = true; });
  });
  rig.base.loop->runUntilIdle();
  ASSERT_EQ(requestsWhenConfigured, 1U);  // the retry did not run inside the call
  EXPECT_TRUE(loopWentOn);
  ASSERT_TRUE(rig.error().has_value());
  EXPECT_TRUE(rig.error()->starts_with(kAudioOutputUnavailablePrefix)) << *rig.error();
  EXPECT_TRUE(rig.audio([](PlayerAudioState& a) { return a.audioOutputRetryTask.has_value(); }));

  // A second after each failure, on the loop: the second start fails slowly
  // too, the third plays.
  rig.base.loop->advance(999ms);
  EXPECT_EQ(rig.speakerRequests.size(), 1U);
  rig.base.loop->advance(1ms);
  EXPECT_EQ(rig.speakerRequests.size(), 2U);
  EXPECT_TRUE(rig.audio([](PlayerAudioState& a) { return a.audioOutputRetryTask.has_value(); }));
  rig.base.loop->advance(1s);
  EXPECT_EQ(rig.speakerRequests.size(), 3U);
  EXPECT_EQ(rig.error(), std::nullopt);
  // Success has to clear the failed signature and the retry task; either one left behind could
  // affect how later descriptions are handled.
  EXPECT_TRUE(rig.audio([](PlayerAudioState& a) {
    return a.audioPlayer && a.configuredAudioSignature && !a.failedAudioOutputSignature && !a.audioOutputRetryTask;
  }));
  EXPECT_GT(rig.playPCMPacket(2, 0), 0);
  // Five times the retry delay passes without another request, so no retry is still pending behind
  // the playing speaker.
  rig.base.loop->advance(5s);
  EXPECT_EQ(rig.speakerRequests.size(), 3U);
}

}  // namespace
}  // namespace qel::app
