// The view model's audio road on virtual time with the virtual audio device:
// configuration with its force and retry rules, the speaker output's failure
// and recovery, the publication gates, ingest (speakers, DeckLink preroll and
// fence), the speaker start and write outside the view model's locks, the speaker route,
// the gain setters and the timecode expiry.
#include <gtest/gtest.h>
#include <opus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/audio_road/player_audio_road.hpp"
#include "app/base/app_lock_ranks.hpp"
#include "app/outputs/player_deck_link_output_state.hpp"
#include "app/outputs/player_deck_link_sound.hpp"
#include "app/player_audio_publisher.hpp"
#include "app/player_timecode_display.hpp"
#include "app/support/player_model_parts.hpp"
#include "app_test_support.hpp"
#include "capture/decklink_output_device.hpp"
#include "capture/decklink_pixel_format.hpp"
#include "platform/decklink/simulated/simulated_deck_link.hpp"
#include "media/audio_player.hpp"
#include "media/receiver_audio_meter.hpp"
#include "platform/audio/virtual_audio_device.hpp"
#include "platform/runtime/ordered_mutex.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;
using transport::NativePlaybackAudioConfiguration;
using transport::SMAudioCodec;

// A DeckLink output started on a simulated card with 48 kHz stereo audio;
// its audio writes can be made to fail on the card.
class AudioRoadFakeDeckLink {
 public:
  AudioRoadFakeDeckLink() {
    platform::decklink::SimulatedDeviceDescription card;
    card.modes = {{platform::decklink::fourCC("Hp30"), "1080p30", 1920, 1080, 1000, 30000}};
    sim_.addDevice(std::move(card));
    device = capture::DeckLinkOutputDevice::create(
        capture::DeckLinkOutputConfig{.displayModeValue = std::nullopt,
                                      .pixelFormat = capture::DeckLinkPixelFormat::yuv10,
                                      .enableAudio = true,
                                      .audioSampleRate = 48000,
                                      .audioChannelCount = 2,
                                      .sourceAudioLayout = std::nullopt,
                                      .allowStereoFallback = true,
                                      .allowDiscreteAudioRouting = false,
                                      .enableHDRMetadata = false,
                                      .enableRec2020Output = false,
                                      .videoOutputConnection = 0,
                                      .colorTransform = capture::DeckLinkOutputColorTransform::passthrough,
                                      .embeddedTimecodeMode = capture::DeckLinkEmbeddedTimecodeMode::off},
        capture::QELDeckLinkDevice(sim_.device(0)));
    const auto started = device->start();
    EXPECT_TRUE(started.has_value());
  }

  // From now on the card refuses every audio write.
  void failWrites() {
    writesBeforeFailing_ = writeCalls();
    sim_.injectFailure("ScheduleAudioSamples", platform::decklink::kResultFail);
  }
  int writeCalls() const { return static_cast<int>(sim_.callsNamed("ScheduleAudioSamples").size()); }
  // Frames the card took (its journal line starts with the frame count).
  std::int64_t writtenFrames() const {
    std::int64_t frames = 0;
    const auto calls = sim_.callsNamed("ScheduleAudioSamples");
    for (std::size_t i = 0; i < calls.size() && static_cast<int>(i) < writesBeforeFailing_; ++i)
      frames += std::stoll(calls[i].arguments);
    return frames;
  }

  std::shared_ptr<capture::DeckLinkOutputDevice> device;

 private:
  platform::decklink::SimulatedDeckLink sim_;
  int writesBeforeFailing_ = std::numeric_limits<int>::max();
};

struct AudioRoadRig {
  test::ViewModelRig base;
  platform::audio::VirtualAudioDevice device{*base.loop, {.channels = 8, .acceptsAnyFormat = true}};
  std::set<std::int64_t> refusedChannelCounts;
  int refusedStartsLeft = 0;
  std::vector<std::int64_t> openedChannelCounts;
  std::vector<std::shared_ptr<media::AudioPlayer>> madePlayers;
  // Runs as each speaker player is made, before it is started.
  std::function<void()> makeProbe;
  std::shared_ptr<test::PlayerModelParts> vm;
  platform::Uuid attempt = platform::Uuid::generate();
  std::uint64_t generation = 0;
  std::uint64_t revision = 0;

  AudioRoadRig() {
    auto runtime = base.runtime();
    runtime.makeAudioPlayer = [this](const media::AudioPlayer::Options& options) {
      openedChannelCounts.push_back(options.channelCount);
      if (refusedChannelCounts.contains(options.channelCount) || refusedStartsLeft > 0) {
        if (refusedStartsLeft > 0) --refusedStartsLeft;
        device.refuseStarts(1);
      }
      auto player = media::AudioPlayer::create(options, {base.loop, &device, nullptr, {}});
      madePlayers.push_back(player);
      if (makeProbe) makeProbe();
      return player;
    };
    vm = test::PlayerModelParts::create(runtime, "https://service.test", base.injectedDefaults);
    generation = vm->session().beginNewPipelineGeneration(attempt);
    vm->session().setActiveConnectionAttempt(attempt);
    vm->audioRoad().setAudioIdentity(generation, attempt);
  }
  ~AudioRoadRig() {
    vm->audioRoad().state().with([](PlayerAudioState& audio) {
      if (audio.audioOutputRetryTask) audio.audioOutputRetryTask->cancel();
    });
    base.loop->runUntilIdle();
    const auto player = vm->audioRoad().state().with([](PlayerAudioState& audio) { return audio.audioPlayer; });
    if (player) player->stop();
  }

  // A stream description: a new accepted revision, then the forced call.
  void describe(const std::optional<NativePlaybackAudioConfiguration>& configuration,
                std::optional<std::string> layout = std::nullopt) {
    ++revision;
    vm->audioRoad().state().with([&](PlayerAudioState& audio) { audio.latestAudioMetadataRevision = revision; });
    vm->audioRoad().configureAudioOutput(configuration, layout, generation, attempt, revision, std::nullopt, true);
    base.loop->runUntilIdle();
  }
  template <class F>
  auto audio(F&& read) {
    return vm->audioRoad().state().with(std::forward<F>(read));
  }
  // The DeckLink output's sound, under the DeckLink output lock.
  template <class F>
  auto deckLinkSound(F&& work) {
    return vm->outputs().deckLinkOutputState().with(
        [&](PlayerDeckLinkOutputState& output) { return std::forward<F>(work)(output.sound); });
  }
  std::uint64_t configRevision() {
    return audio([](PlayerAudioState& a) { return a.audioConfigurationRevision; });
  }
  std::optional<std::string> error() { return vm->published().errorMessage.value(); }
  void ingest(std::span<const std::uint8_t> packet, std::int64_t timestampUs,
              std::optional<platform::Uuid> packetAttempt = std::nullopt) {
    vm->audioRoad().ingestAudioPacket(packet, timestampUs, std::nullopt, generation, packetAttempt.value_or(attempt));
  }
};

// Samples the player took in: waiting in its ring or scheduled on the device.
std::int64_t audioRoadIntake(media::AudioPlayer& player) {
  const auto snapshot = player.snapshot();
  return snapshot.ringSamples + snapshot.scheduledFrames;
}

NativePlaybackAudioConfiguration audioRoadPCM(std::int64_t channels, std::int64_t bits = 16,
                                              std::int64_t rate = 48000) {
  return NativePlaybackAudioConfiguration(SMAudioCodec::pcm, rate, channels, std::nullopt, std::nullopt, std::nullopt,
                                          bits);
}
NativePlaybackAudioConfiguration audioRoadOpus(std::int64_t channels) {
  return NativePlaybackAudioConfiguration(SMAudioCodec::opus, 48000, channels);
}

// 20 ms of 16-bit PCM with a constant value.
std::vector<std::uint8_t> audioRoadPCMPacket(std::int64_t channels, std::int16_t value = 8000) {
  std::vector<std::int16_t> samples(static_cast<std::size_t>(960 * channels), value);
  std::vector<std::uint8_t> bytes(samples.size() * 2);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

TEST(PlayerAudioRoad, UnsupportedPCMThenOpusClearsTheMessage) {
  AudioRoadRig rig;
  rig.describe(audioRoadPCM(2, 24));
  EXPECT_EQ(rig.error(), std::string(kUnsupportedPCMMessage));
  EXPECT_EQ(rig.vm->published().audioChannelCount.value(), 0);
  EXPECT_EQ(rig.vm->published().audioProgrammeChannelCount.value(), 0);
  EXPECT_TRUE(rig.vm->published().audioLevels.value().empty());
  EXPECT_FALSE(rig.audio([](PlayerAudioState& a) { return a.audioPlayer != nullptr; }));

  rig.describe(audioRoadOpus(2));
  EXPECT_EQ(rig.error(), std::nullopt);
  EXPECT_EQ(rig.vm->published().audioChannelCount.value(), 2);
  EXPECT_EQ(rig.vm->published().audioLevels.value(), std::vector<float>(2, -60.0F));
  EXPECT_EQ(rig.vm->published().lufsM.value(), -120.0F);
  EXPECT_TRUE(rig.audio([](PlayerAudioState& a) { return a.audioPlayer != nullptr && a.opusDecoder != nullptr; }));
}

TEST(PlayerAudioRoad, ForceRules) {
  struct Case {
    const char* name;
    bool failFirst;
    std::function<void(AudioRoadRig&)> then;
    std::uint64_t expectedRevision;
  };
  const std::vector<Case> cases = {
      {"same description twice keeps the output and refreshes the layout", false,
       [](AudioRoadRig& rig) {
         rig.deckLinkSound([](PlayerDeckLinkSound& s) { s.setLayout(999U); });
         rig.describe(audioRoadOpus(2));
         EXPECT_EQ(rig.deckLinkSound([](PlayerDeckLinkSound& s) { return s.layout(); }),
                   deckLinkAudioLayoutTag(std::nullopt, 2));
       },
       1},
      {"the failed description again before its retry is due waits for the retry", true,
       [](AudioRoadRig& rig) { rig.describe(audioRoadOpus(2)); }, 1},
      {"a different description during a failure rebuilds and cancels the retry", true,
       [](AudioRoadRig& rig) {
         rig.describe(audioRoadPCM(2));
         EXPECT_FALSE(rig.audio([](PlayerAudioState& a) { return a.audioOutputRetryTask.has_value(); }));
         EXPECT_FALSE(rig.audio([](PlayerAudioState& a) { return a.failedAudioOutputSignature.has_value(); }));
         EXPECT_EQ(rig.audio([](PlayerAudioState& a) { return a.audioOutputRetryAfterNs; }), 0U);
       },
       2},
      {"a stale revision does nothing", false,
       [](AudioRoadRig& rig) {
         rig.vm->audioRoad().configureAudioOutput(audioRoadPCM(2), std::nullopt, rig.generation, rig.attempt,
                                                  rig.revision + 5, std::nullopt, true);
       },
       1},
      {"another attempt does nothing", false,
       [](AudioRoadRig& rig) {
         rig.vm->audioRoad().configureAudioOutput(audioRoadPCM(2), std::nullopt, rig.generation,
                                                  platform::Uuid::generate(), rig.revision, std::nullopt, true);
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioRoadRig rig;
    if (c.failFirst) rig.refusedStartsLeft = 1;
    rig.describe(audioRoadOpus(2));
    c.then(rig);
    EXPECT_EQ(rig.configRevision(), c.expectedRevision);
  }
}

TEST(PlayerAudioRoad, RetryRules) {
  AudioRoadRig rig;
  rig.refusedStartsLeft = 1;
  rig.describe(audioRoadPCM(2));
  const auto deadline = rig.audio([](PlayerAudioState& a) { return a.audioOutputRetryAfterNs; });
  ASSERT_GT(deadline, 0U);
  // A retry for another deadline, or before its deadline, does nothing.
  rig.vm->audioRoad().configureAudioOutput(audioRoadPCM(2), std::nullopt, rig.generation, rig.attempt, rig.revision,
                                           deadline + 1, false);
  rig.vm->audioRoad().configureAudioOutput(audioRoadPCM(2), std::nullopt, rig.generation, rig.attempt, rig.revision,
                                           deadline, false);
  EXPECT_EQ(rig.configRevision(), 1U);
  // A retry for another configuration does nothing either.
  rig.base.loop->advance(1s);  // the scheduled retry runs now and succeeds
  rig.vm->audioRoad().configureAudioOutput(audioRoadPCM(6), std::nullopt, rig.generation, rig.attempt, rig.revision,
                                           deadline, false);
  EXPECT_EQ(rig.configRevision(), 2U);
  EXPECT_TRUE(rig.audio([](PlayerAudioState& a) { return a.audioPlayer != nullptr; }));
}

TEST(PlayerAudioRoad, OutputUnavailableIsShownOnceRetriedEachSecondAndClearedOnStart) {
  AudioRoadRig rig;
  rig.refusedStartsLeft = 3;
  std::vector<std::optional<std::string>> shown;
  auto subscription = rig.vm->published().errorMessage.subscribe([&](const auto& value) { shown.push_back(value); });
  rig.describe(audioRoadOpus(2));
  ASSERT_TRUE(rig.error().has_value());
  EXPECT_TRUE(rig.error()->starts_with(kAudioOutputUnavailablePrefix)) << *rig.error();
  EXPECT_EQ(rig.openedChannelCounts.size(), 1U);

  rig.base.loop->advance(999ms);
  EXPECT_EQ(rig.openedChannelCounts.size(), 1U);
  rig.base.loop->advance(1ms);
  EXPECT_EQ(rig.openedChannelCounts.size(), 2U);
  EXPECT_TRUE(rig.error().has_value());
  rig.base.loop->advance(1s);
  EXPECT_EQ(rig.openedChannelCounts.size(), 3U);
  EXPECT_TRUE(rig.error().has_value()) << rig.audio([](PlayerAudioState& a) { return a.audioPlayer != nullptr; });
  rig.base.loop->advance(1s);  // the fourth start succeeds
  EXPECT_EQ(rig.openedChannelCounts.size(), 4U);
  EXPECT_EQ(rig.error(), std::nullopt);
  EXPECT_TRUE(rig.audio([](PlayerAudioState& a) {
    return a.audioPlayer && a.configuredAudioSignature && !a.failedAudioOutputSignature && !a.audioOutputRetryTask;
  }));
  const auto messages = std::count_if(shown.begin(), shown.end(), [](const auto& value) {
    return value && value->starts_with(kAudioOutputUnavailablePrefix);
  });
  EXPECT_EQ(messages, 1);
  rig.base.loop->advance(5s);
  EXPECT_EQ(rig.openedChannelCounts.size(), 4U);  // no retry once running
}

TEST(PlayerAudioRoad, OutputChannelsFollowTheSpeakerRoute) {
  struct Case {
    const char* name;
    audio::AudioRouteMode mode;
    std::int64_t outputChannels;
  };
  const std::vector<Case> cases = {
      {"passthrough opens the programme's six", audio::AudioRouteMode::passthrough(), 6},
      {"a stereo pair opens two", audio::AudioRouteMode::stereoPair(2), 2},
      {"a Lo/Ro downmix opens two", audio::AudioRouteMode::downmixLoRo(), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioRoadRig rig;
    rig.vm->audioRoad().setSpeakerRoute(
        audio::AudioChannelRoute().withMode(c.mode, audio::AudioProgramLayout::surround51));
    rig.describe(audioRoadOpus(6));
    EXPECT_EQ(rig.audio([](PlayerAudioState& a) { return a.speakerPlaybackChannels; }), c.outputChannels);
    EXPECT_EQ(rig.vm->published().audioChannelCount.value(), 6);
    EXPECT_EQ(rig.vm->published().audioProgrammeChannelCount.value(), 6);
  }
}

TEST(PlayerAudioRoad, ARouteThatFailsIsNotRetriedUntilTheRouteChanges) {
  AudioRoadRig rig;
  rig.refusedChannelCounts = {8};
  rig.vm->audioRoad().setSpeakerRoute(
      audio::AudioChannelRoute().withMode(audio::AudioRouteMode::stereoPair(0), audio::AudioProgramLayout::discrete));
  rig.describe(audioRoadPCM(8));
  ASSERT_EQ(rig.openedChannelCounts, std::vector<std::int64_t>({2}));
  rig.vm->audioRoad().setSpeakerRoute(audio::AudioChannelRoute());  // passthrough needs 8
  const auto packet = audioRoadPCMPacket(8);
  for (int i = 0; i < 5; ++i) rig.ingest(packet, i * 20'000);
  EXPECT_EQ(rig.openedChannelCounts, std::vector<std::int64_t>({2, 8}));
  EXPECT_EQ(rig.audio([](PlayerAudioState& a) { return a.speakerRebuildFailedChannels; }), 8);
  rig.refusedChannelCounts.clear();
  rig.vm->audioRoad().setSpeakerRoute(audio::AudioChannelRoute());
  rig.ingest(packet, 200'000);
  EXPECT_EQ(rig.openedChannelCounts, std::vector<std::int64_t>({2, 8, 8}));
  EXPECT_EQ(rig.audio([](PlayerAudioState& a) { return a.speakerPlaybackChannels; }), 8);
}

TEST(PlayerAudioRoad, MeterResetsOncePerRevisionAndOlderPublicationsAreDropped) {
  AudioRoadRig rig;
  // Two descriptions before the main loop runs: the first's publication
  // arrives after the second rebuild and is dropped.
  for (int i = 0; i < 2; ++i) {
    ++rig.revision;
    rig.vm->audioRoad().state().with([&](PlayerAudioState& a) { a.latestAudioMetadataRevision = rig.revision; });
    rig.vm->audioRoad().configureAudioOutput(i == 0 ? audioRoadPCM(6) : audioRoadPCM(2), std::nullopt, rig.generation,
                                             rig.attempt, rig.revision, std::nullopt, true);
  }
  rig.base.loop->runUntilIdle();
  EXPECT_EQ(rig.vm->published().audioChannelCount.value(), 2);
  EXPECT_EQ(rig.vm->published().audioLevels.value().size(), 2U);
  // Meter readings since then survive a repeated publication of the same
  // revision; an older revision is not published at all.
  rig.vm->published().audioLevels.set({-12.0F, -14.0F});
  PlayerAudioPublisher publisher(*rig.vm->model());
  const auto publication = [&](std::uint64_t revision, std::int64_t channels) {
    return AudioConfigurationPublication{.generation = rig.generation,
                                         .attempt = rig.attempt,
                                         .revision = revision,
                                         .channels = channels,
                                         .programmeChannels = channels};
  };
  publisher.publishConfiguration(publication(2, 2));
  EXPECT_EQ(rig.vm->published().audioLevels.value(), std::vector<float>({-12.0F, -14.0F}));
  publisher.publishConfiguration(publication(1, 6));
  EXPECT_EQ(rig.vm->published().audioChannelCount.value(), 2);
}

TEST(PlayerAudioRoad, ErrorGate) {
  AudioRoadRig rig;
  rig.describe(audioRoadPCM(2));
  const auto r = rig.configRevision();
  PlayerAudioPublisher publisher(*rig.vm->model());
  const auto publish = [&](const std::string& text, std::uint64_t sequence, std::uint64_t revision) {
    publisher.publishError(text, sequence, rig.generation, rig.attempt, rig.generation, rig.attempt, revision);
  };
  publish("older revision", r, r - 1);
  EXPECT_EQ(rig.error(), std::nullopt);
  publish("Audio output unavailable: gone", r + 3, r);
  EXPECT_EQ(rig.error(), "Audio output unavailable: gone");
  publish("lower sequence", r + 2, r);
  EXPECT_EQ(rig.error(), "Audio output unavailable: gone");
  publisher.clearOutputUnavailableError(r + 3, rig.generation, rig.attempt, rig.generation, rig.attempt, r);
  EXPECT_EQ(rig.error(), std::nullopt);
  publish("DeckLink audio output failed: x", r + 4, r);
  publisher.clearOutputUnavailableError(r + 5, rig.generation, rig.attempt, rig.generation, rig.attempt, r);
  EXPECT_EQ(rig.error(), "DeckLink audio output failed: x");
}

TEST(PlayerAudioRoad, DecoderThatCannotBeMadeDropsPacketsInsteadOfPlayingThemAsPCM) {
  AudioRoadRig rig;
  rig.describe(audioRoadPCM(2));
  // AAC has no configuration for 7 channels: no decoder can be made.
  rig.describe(NativePlaybackAudioConfiguration(SMAudioCodec::aac, 48000, 7));
  EXPECT_EQ(rig.audio([](PlayerAudioState& a) { return a.audioCodec; }), SMAudioCodec::none);
  EXPECT_EQ(rig.vm->published().audioChannelCount.value(), 0);
  EXPECT_EQ(rig.vm->published().audioProgrammeChannelCount.value(), 2);
  const auto player = rig.audio([](PlayerAudioState& a) { return a.audioPlayer; });
  ASSERT_TRUE(player);
  rig.ingest(audioRoadPCMPacket(2), 0);
  EXPECT_EQ(audioRoadIntake(*player), 0);
}

TEST(PlayerAudioRoad, IngestReachesSpeakersAndMeterAndDropsForeignOrNegativePackets) {
  AudioRoadRig rig;
  rig.describe(audioRoadPCM(2));
  const auto player = rig.audio([](PlayerAudioState& a) { return a.audioPlayer; });
  ASSERT_TRUE(player);
  const auto packet = audioRoadPCMPacket(2);
  rig.ingest(packet, -1);
  rig.ingest(packet, 0, platform::Uuid::generate());
  EXPECT_EQ(audioRoadIntake(*player), 0);
  rig.ingest(packet, 0);
  EXPECT_GT(audioRoadIntake(*player), 0);
  const auto meter = rig.audio([](PlayerAudioState& a) { return a.meterAccumulator; });
  ASSERT_TRUE(meter);
  EXPECT_GT(meter->snapshot().levels.at(0), -60.0F);
}

// Whether this thread holds no view-model lock and another thread can take
// the audio, DeckLink output and video state locks right now.
bool viewModelLocksFree(test::PlayerModelParts& vm) {
  EXPECT_FALSE(platform::holdsOrderedMutexInRange(lock_rank::kAudioState, lock_rank::kScope));
  auto othersCanTake = std::async(std::launch::async, [&] {
    const auto take = [](platform::OrderedMutex& mutex) {
      if (!mutex.try_lock()) return false;
      mutex.unlock();
      return true;
    };
    return take(vm.audioRoad().state().mutex()) && take(vm.outputs().deckLinkOutputState().mutex()) &&
           take(vm.videoRoad().state().mutex());
  });
  return othersCanTake.get();
}

// 20 ms of a stereo tone, Opus-encoded: one packet per entry.
std::vector<std::vector<std::uint8_t>> audioRoadOpusPackets(int count) {
  int status = 0;
  OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &status);
  EXPECT_EQ(status, OPUS_OK);
  std::vector<float> tone(960 * 2);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.25F * std::sin(static_cast<float>(i) * 0.05F);
  std::vector<std::vector<std::uint8_t>> packets;
  for (int k = 0; k < count && encoder; ++k) {
    std::vector<std::uint8_t> encoded(4000);
    const auto size = opus_encode_float(encoder, tone.data(), 960, encoded.data(), 4000);
    EXPECT_GT(size, 0);
    encoded.resize(static_cast<std::size_t>(std::max(size, 0)));
    packets.push_back(std::move(encoded));
  }
  if (encoder) opus_encoder_destroy(encoder);
  return packets;
}

// The decoder and the speaker player's write (which waits on the player's
// own state queue, once per packet) run with no view-model lock held, so
// that another thread (the queue's deliveries, the main loop, a
// configuration) can take any of them meanwhile.
TEST(PlayerAudioRoad, TheDecoderAndTheSpeakerRunWithNoViewModelLockHeld) {
  struct Case {
    const char* name;
    NativePlaybackAudioConfiguration description;
    std::vector<std::vector<std::uint8_t>> packets;
  };
  const Case cases[] = {
      {"PCM", audioRoadPCM(2), {audioRoadPCMPacket(2), audioRoadPCMPacket(2)}},
      {"Opus", audioRoadOpus(2), audioRoadOpusPackets(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioRoadRig rig;
    rig.describe(c.description);
    const auto player = rig.audio([](PlayerAudioState& a) { return a.audioPlayer; });
    ASSERT_TRUE(player);
    auto& vm = *rig.vm;
    std::vector<bool> locksFreeAtDecode;
    std::vector<bool> locksFreeAtWrite;
    vm.audioRoad().setDecodeProbeForTesting([&] { locksFreeAtDecode.push_back(viewModelLocksFree(vm)); });
    vm.audioRoad().setSpeakerWriteProbeForTesting([&] { locksFreeAtWrite.push_back(viewModelLocksFree(vm)); });
    for (std::size_t k = 0; k < c.packets.size(); ++k) rig.ingest(c.packets[k], static_cast<std::int64_t>(k) * 20'000);
    EXPECT_EQ(locksFreeAtDecode, std::vector<bool>(c.packets.size(), true));
    EXPECT_FALSE(locksFreeAtWrite.empty());
    EXPECT_EQ(locksFreeAtWrite, std::vector<bool>(locksFreeAtWrite.size(), true));
    EXPECT_GT(audioRoadIntake(*player), 0);
  }
}

// A packet decoded while a new description replaced its configuration is of
// a configuration no longer in effect: it reaches neither the speaker nor the
// DeckLink output, and the next packet plays as usual.
TEST(PlayerAudioRoad, APacketDecodedAcrossAReconfigurationIsDropped) {
  AudioRoadRig rig;
  rig.describe(audioRoadPCM(2));
  auto deckLink = std::make_shared<AudioRoadFakeDeckLink>();
  rig.vm->outputs().deckLinkOutputState().with(
      [&](PlayerDeckLinkOutputState& s) { s.deckLinkOutput = deckLink->device; });
  int writes = 0;
  bool reconfigure = true;
  rig.vm->audioRoad().setSpeakerWriteProbeForTesting([&] { ++writes; });
  rig.vm->audioRoad().setDecodeProbeForTesting([&] {
    if (!std::exchange(reconfigure, false)) return;
    rig.describe(audioRoadPCM(1));
  });
  rig.ingest(audioRoadPCMPacket(2), 0);
  EXPECT_EQ(writes, 0);
  EXPECT_TRUE(rig.deckLinkSound([](PlayerDeckLinkSound& s) { return s.preroll().empty(); }));

  rig.ingest(audioRoadPCMPacket(1), 20'000);
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(rig.deckLinkSound([](PlayerDeckLinkSound& s) { return s.preroll().size(); }), 1U);
}

// A speaker player's start waits on the player's state queue and opens the
// device: it runs with no view-model lock held, for a configuration and for a
// route change's rebuild alike. A configuration that arrives while a start
// is under way wins: the player started for the older one is stopped, not
// put in service.
TEST(PlayerAudioRoad, TheSpeakerStartsWithNoViewModelLockHeldAndANewerConfigurationWins) {
  AudioRoadRig rig;
  auto& vm = *rig.vm;
  std::vector<bool> locksFreeAtStart;
  rig.makeProbe = [&] {
    locksFreeAtStart.push_back(viewModelLocksFree(vm));
    if (locksFreeAtStart.size() > 1) return;
    ++rig.revision;
    rig.audio([&](PlayerAudioState& a) { a.latestAudioMetadataRevision = rig.revision; });
    vm.audioRoad().configureAudioOutput(audioRoadPCM(6), std::nullopt, rig.generation, rig.attempt, rig.revision,
                                        std::nullopt, true);
  };
  rig.describe(audioRoadPCM(2));
  ASSERT_EQ(rig.openedChannelCounts, std::vector<std::int64_t>({2, 6}));
  ASSERT_EQ(rig.madePlayers.size(), 2U);
  EXPECT_FALSE(rig.madePlayers[0]->isRunning());
  const auto kept = rig.audio([](PlayerAudioState& a) { return a.audioPlayer; });
  ASSERT_EQ(kept.get(), rig.madePlayers[1].get());
  EXPECT_TRUE(kept->isRunning());
  EXPECT_EQ(rig.audio([](PlayerAudioState& a) { return a.speakerPlaybackChannels; }), 6);
  EXPECT_EQ(vm.published().audioChannelCount.value(), 6);
  EXPECT_EQ(rig.error(), std::nullopt);

  // A route that needs two channels: the packet that asks for the rebuild is
  // played by the new player.
  vm.audioRoad().setSpeakerRoute(
      audio::AudioChannelRoute().withMode(audio::AudioRouteMode::stereoPair(0), audio::AudioProgramLayout::discrete));
  rig.ingest(audioRoadPCMPacket(6), 0);
  ASSERT_EQ(rig.openedChannelCounts, std::vector<std::int64_t>({2, 6, 2}));
  const auto rebuilt = rig.audio([](PlayerAudioState& a) { return a.audioPlayer; });
  ASSERT_EQ(rebuilt.get(), rig.madePlayers[2].get());
  EXPECT_FALSE(rig.madePlayers[1]->isRunning());
  EXPECT_GT(audioRoadIntake(*rebuilt), 0);
  EXPECT_EQ(locksFreeAtStart, std::vector<bool>(3, true));
}

// Audio packets name no stream. After the receiver announces a new stream
// number, packets wait for the description of that number to configure the
// output; read with the previous description they would be noise.
TEST(PlayerAudioRoad, AChangedStreamIsDroppedUntilItsDescriptionConfiguredTheOutput) {
  AudioRoadRig rig;
  const auto playing = [&] {
    const auto player = rig.audio([](PlayerAudioState& a) { return a.audioPlayer; });
    return player ? audioRoadIntake(*player) : std::int64_t{-1};
  };
  const auto packet = audioRoadPCMPacket(2);
  const auto announce = [&](std::uint64_t stream, std::optional<platform::Uuid> attempt) {
    rig.vm->audioRoad().announceAudioStream(rig.generation, attempt, stream);
  };
  const auto described = [&](std::uint64_t stream) {
    rig.vm->audioRoad().markAudioStreamDescribed(rig.generation, rig.attempt, stream);
  };

  // The first stream: numbered, described, played.
  announce(1, rig.attempt);
  rig.ingest(packet, 0);  // before its description: no codec yet either
  rig.describe(audioRoadPCM(2));
  described(1);
  rig.ingest(packet, 20'000);
  const auto first = playing();
  EXPECT_GT(first, 0);

  // Stream 2 is announced: its packets before its description are dropped,
  // the ones after it are played.
  announce(2, rig.attempt);
  for (int i = 0; i < 3; ++i) rig.ingest(packet, 40'000 + i * 20'000);
  EXPECT_EQ(playing(), first) << "a packet of the changed stream was read with the previous description";
  rig.describe(audioRoadPCM(2));
  described(2);
  rig.ingest(packet, 100'000);
  const auto second = playing();
  EXPECT_GT(second, first);

  // The description of stream 3 may be handled before its number arrives
  // (they travel on different queues): the stream is not held back.
  described(3);
  announce(3, rig.attempt);
  rig.ingest(packet, 120'000);
  EXPECT_GT(playing(), second);

  // A number from another attempt's receiver changes nothing; an older
  // description does not open a newer stream.
  announce(9, platform::Uuid::generate());
  const auto third = playing();
  rig.ingest(packet, 140'000);
  EXPECT_GT(playing(), third);
  announce(5, rig.attempt);
  described(4);
  const auto fourth = playing();
  rig.ingest(packet, 160'000);
  EXPECT_EQ(playing(), fourth);
}

TEST(PlayerAudioRoad, OpusPacketsDecodeToTheSpeakers) {
  AudioRoadRig rig;
  rig.describe(audioRoadOpus(2));
  int status = 0;
  OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &status);
  ASSERT_EQ(status, OPUS_OK);
  std::vector<float> tone(960 * 2);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.25F * std::sin(static_cast<float>(i) * 0.05F);
  const auto player = rig.audio([](PlayerAudioState& a) { return a.audioPlayer; });
  std::vector<std::uint8_t> encoded(4000);
  for (int k = 0; k < 3; ++k) {
    const auto size = opus_encode_float(encoder, tone.data(), 960, encoded.data(), 4000);
    ASSERT_GT(size, 0);
    rig.ingest(std::span(encoded).first(static_cast<std::size_t>(size)), k * 20'000);
  }
  opus_encoder_destroy(encoder);
  EXPECT_GT(audioRoadIntake(*player), 0);
}

TEST(PlayerAudioRoad, DeckLinkPrerollIsBoundedAndTheFenceIsSetOnce) {
  AudioRoadRig rig;
  rig.describe(audioRoadPCM(2));
  auto deckLink = std::make_shared<AudioRoadFakeDeckLink>();
  rig.vm->outputs().deckLinkOutputState().with(
      [&](PlayerDeckLinkOutputState& s) { s.deckLinkOutput = deckLink->device; });
  rig.vm->published().isDeckLinkOutputEnabled.set(true);
  const auto packet = audioRoadPCMPacket(2);
  for (int i = 0; i < 1025; ++i) rig.ingest(packet, std::int64_t{i} * 20'000);
  rig.deckLinkSound([](PlayerDeckLinkSound& s) {
    EXPECT_EQ(s.preroll().size(), 1024U);
    EXPECT_DOUBLE_EQ(s.preroll().front().pts, 0.02);  // the first was pushed out
    EXPECT_EQ(s.preroll().front().samples.size(), 960U * 2);
  });

  // DeckLink video anchors the timeline; then a failing write fences audio.
  rig.deckLinkSound([](PlayerDeckLinkSound& s) {
    s.clearPreroll();
    s.timeline().noteVideoScheduled(platform::MediaTime(30'000'000, 1'000'000), platform::MediaTime(0, 48000),
                                    platform::MediaTime(1920, 48000));
  });
  rig.ingest(packet, 30'000'000);
  EXPECT_GT(deckLink->writtenFrames(), 0);
  deckLink->failWrites();
  for (int i = 1; i < 4; ++i) rig.ingest(packet, 30'000'000 + i * 20'000);
  rig.base.loop->runUntilIdle();
  EXPECT_TRUE(rig.deckLinkSound([](PlayerDeckLinkSound& s) { return s.fenced(); }));
  const auto callsWhenFenced = deckLink->writeCalls();
  rig.ingest(packet, 31'000'000);
  EXPECT_EQ(deckLink->writeCalls(), callsWhenFenced);
  ASSERT_TRUE(rig.error());
  EXPECT_TRUE(rig.error()->starts_with("DeckLink audio output failed: ")) << *rig.error();
  EXPECT_TRUE(rig.error()->ends_with(". Restart DeckLink output to resume audio.")) << *rig.error();
}

TEST(PlayerAudioRoad, ARebuildForgetsTheDeckLinkSpliceTail) {
  AudioRoadRig rig;
  rig.describe(audioRoadPCM(2));
  auto deckLink = std::make_shared<AudioRoadFakeDeckLink>();
  rig.vm->outputs().deckLinkOutputState().with(
      [&](PlayerDeckLinkOutputState& s) { s.deckLinkOutput = deckLink->device; });
  rig.deckLinkSound([](PlayerDeckLinkSound& s) {
    s.timeline().noteVideoScheduled(platform::MediaTime(30'000'000, 1'000'000), platform::MediaTime(0, 48000),
                                    platform::MediaTime(1920, 48000));
  });
  const auto packet = audioRoadPCMPacket(2);
  for (int i = 0; i < 3; ++i) rig.ingest(packet, 30'000'000 + i * 20'000);
  ASSERT_GT(deckLink->writtenFrames(), 0);
  ASSERT_TRUE(rig.deckLinkSound([](PlayerDeckLinkSound& s) { return s.timeline().hasSpliceTail(); }));
  rig.describe(audioRoadPCM(2, 16, 44100));
  rig.deckLinkSound([](PlayerDeckLinkSound& s) {
    EXPECT_FALSE(s.timeline().hasSpliceTail());
    EXPECT_TRUE(s.timeline().audioOrigin().has_value());  // the rest of the timeline stays
  });
}

TEST(PlayerAudioRoad, VolumeAndMute) {
  struct Case {
    float given;
    float stored;
  };
  const std::vector<Case> cases = {{1.7F, 1.0F},
                                   {-0.2F, 0.0F},
                                   {std::numeric_limits<float>::quiet_NaN(), 0.0F},
                                   {std::numeric_limits<float>::infinity(), 0.0F},
                                   {0.5F, 0.5F}};
  AudioRoadRig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    rig.vm->audioRoad().setProgrammeAudioVolume(c.given);
    EXPECT_EQ(rig.audio([](PlayerAudioState& a) { return a.speakerMasterVolume; }), c.stored);
    EXPECT_EQ(rig.vm->published().programmeAudioVolume.value(), c.stored);
  }
  rig.vm->audioRoad().setProgrammeAudioMuted(true);
  EXPECT_TRUE(rig.audio([](PlayerAudioState& a) { return a.speakerMasterMuted; }));
  EXPECT_TRUE(rig.vm->published().isProgrammeAudioMuted.value());
}

TEST(PlayerAudioRoad, TimecodeExpiresBetweenOneAndAHalfAndTwoAndAHalfSeconds) {
  AudioRoadRig rig;
  int placeholders = 0;
  auto subscription = rig.vm->published().currentTimecodeDisplay.subscribe([&](const std::string& text) {
    if (text == kTimecodePlaceholder) ++placeholders;
  });
  placeholders = 0;  // the subscription may report the current value
  for (int frame = 0; frame < 75; ++frame) {
    PlayerTimecodeDisplay(*rig.vm->model()).handleTimecode("10:00:00:" + std::to_string(frame % 25));
    rig.base.loop->advance(40ms);
    ASSERT_NE(rig.vm->published().currentTimecodeDisplay.value(), kTimecodePlaceholder);
  }
  EXPECT_TRUE(PlayerTimecodeDisplay(*rig.vm->model()).liveTimecodeText().has_value());
  auto quiet = 0ms;
  while (rig.vm->published().currentTimecodeDisplay.value() != kTimecodePlaceholder && quiet < 5s) {
    rig.base.loop->advance(10ms);
    quiet += 10ms;
  }
  EXPECT_GE(quiet, 1500ms);
  EXPECT_LE(quiet, 2500ms);
  EXPECT_EQ(placeholders, 1);
  EXPECT_FALSE(rig.vm->mainState().timecodeExpiryTask.has_value());
  EXPECT_FALSE(PlayerTimecodeDisplay(*rig.vm->model()).liveTimecodeText().has_value());
  rig.base.loop->advance(5s);
  EXPECT_EQ(placeholders, 1);
}

}  // namespace
}  // namespace qel::app
