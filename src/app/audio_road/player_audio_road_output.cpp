// The audio road's output configuration: decoders, the speaker output with
// its once-a-second retry, the receiver meter, and what is handed to the main
// loop to publish; the audio identity of each pipeline and its teardown.
//
// Threads: configureAudioOutput runs on the main loop (stream descriptions)
// or the background loop (the retry) and holds the audio state lock for its
// decision; players it takes out of service are stopped, and a retry is
// launched, only after the lock is released: a stop may wait on the player's
// own state queue, a launch may run the task's start at once on the calling
// thread, and the media-ingress queue waits on this lock. The publications
// run on the main loop.
//
// The speaker player is made and started between two holds of the lock: the
// decision settles everything up to the speaker to start (rate, channels,
// clock, delay), the start runs with no lock held (it waits on the player's
// state queue and opens the device), and its outcome (the player in service,
// or the failed signature with its retry and the "Audio output unavailable"
// line) is booked under the lock again only if no newer decision replaced or
// cleared the speaker meanwhile; otherwise the fresh player is stopped.
//
// A description is refused (no decoders, no speaker output, no meter) when
// its rate or channel count, or its decoder's, is beyond what the speaker
// path plays (isPlayableAudioShape): those numbers size every buffer here.
#include <asio/this_coro.hpp>
#include <chrono>
#include <fmt/format.h>
#include <string>
#include <utility>

#include "app/base/app_lock_ranks.hpp"
#include "app/audio_road/player_audio_road.hpp"
#include "app/base/guarded.hpp"
#include "app/base/is_current_revision.hpp"
#include "app/base/player_runtime.hpp"
#include "app/base/task_launch.hpp"
#include "app/outputs/player_deck_link_output_state.hpp"
#include "audio/audio_channel_router.hpp"
#include "codecs/aac_decoder_wrapper.hpp"
#include "codecs/opus_programme_decoder.hpp"
#include "media/audio_player.hpp"
#include "media/receiver_audio_meter.hpp"
#include "capture/decklink_audio_mix.hpp"
#include "platform/runtime/log.hpp"
#include "platform/runtime/sleep.hpp"

namespace qel::app {
namespace {

using transport::NativePlaybackAudioConfiguration;
using transport::SMAudioCodec;

constexpr std::uint64_t kAudioOutputRetryIntervalNs = 1'000'000'000;

std::optional<std::span<const std::uint8_t>> audioOutputOptionalSpan(
    const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes) return std::nullopt;
  return std::span<const std::uint8_t>(*bytes);
}

void cancelAudioOutputRetry(PlayerAudioState& audio) {
  if (audio.audioOutputRetryTask) audio.audioOutputRetryTask->cancel();
  audio.audioOutputRetryTask.reset();
}

// What a rebuild leaves to do on the main loop once the lock is released.
struct AudioConfigurationOutcome {
  AudioConfigurationPublication publication;
  // A configuration refused for its rate or channel count, for the log.
  std::optional<std::string> refusal;
};

std::string audioShapeRefusal(SMAudioCodec codec, std::int64_t sampleRate, std::int64_t channels) {
  return fmt::format(
      "[Player] Refusing {} audio of {} Hz with {} channels: the player plays 1 to {} channels at {} to {} Hz",
      transport::displayName(codec), sampleRate, channels, kPlayableAudioChannelLimit, kLowestPlayableSampleRate,
      kHighestPlayableSampleRate);
}

}  // namespace

std::uint64_t audioRoadUptimeNs(const platform::Clocks& clocks) {
  const auto ticks = clocks.monotonicNow().time_since_epoch().count();
  return ticks < 0 ? 0 : static_cast<std::uint64_t>(ticks);
}

std::optional<std::uint32_t> deckLinkAudioLayoutTag(const std::optional<std::string>& layoutText,
                                                    std::int64_t channelCount) {
  std::optional<std::string_view> named;
  if (layoutText) named = *layoutText;
  const auto tag = capture::DeckLinkAudioMix::layoutTag(named, channelCount);
  if (!tag) return std::nullopt;
  return static_cast<std::uint32_t>(*tag);
}

PlayerAudioRoad::PlayerAudioRoad(const PlayerRuntime& runtime, Guarded<PlayerVideoState>& video)
    : runtime_(runtime), video_(video), state_(lock_rank::kAudioState, "player audio state") {}

void PlayerAudioRoad::connect(std::weak_ptr<PlayerAudioRoad> self, PlayerAudioRoadPublications publications,
                              Guarded<PlayerDeckLinkOutputState>& deckLinkOutput, PlayerPublishedState& published) {
  self_ = std::move(self);
  publications_ = std::move(publications);
  deckLinkOutput_ = &deckLinkOutput;
  published_ = &published;
}

void PlayerAudioRoad::setAudioIdentity(std::uint64_t generation, std::optional<platform::Uuid> attempt) {
  state_.with([&](PlayerAudioState& audio) {
    audio.audioPipelineGeneration = generation;
    audio.audioPipelineAttemptID = attempt;
  });
}

std::uint64_t PlayerAudioRoad::startPipeline(std::uint64_t generation, std::optional<platform::Uuid> attempt,
                                             std::shared_ptr<media::MediaPlaybackClock> clock) {
  return state_.with([&](PlayerAudioState& audio) {
    releaseAudioDecoders(audio);
    audio.audioPipelineGeneration = generation;
    audio.audioPlaybackClock = std::move(clock);
    audio.audioPipelineAttemptID = attempt;
    audio.audioMeterSnapshotSequence = 0;
    audio.audioOutputFailureReported = false;
    audio.announcedAudioStream = 0;  // the new receiver numbers its streams afresh
    audio.describedAudioStream = 0;
    return ++audio.audioConfigurationRevision;
  });
}

std::uint64_t PlayerAudioRoad::tearDown() {
  RetiredAudioPlayers retired;
  const auto revision = state_.with([&](PlayerAudioState& audio) {
    releaseAudioDecoders(audio, true, retired);
    deckLinkOutput_->with([](PlayerDeckLinkOutputState& output) { output.sound.releaseResampler(); });
    audio.audioPipelineGeneration = 0;
    audio.audioPlaybackClock.reset();
    audio.audioPipelineAttemptID.reset();
    ++audio.audioConfigurationRevision;
    audio.audioMeterSnapshotSequence = 0;
    audio.audioOutputFailureReported = false;
    return audio.audioConfigurationRevision;
  });
  stopRetired(retired);
  return revision;
}

void PlayerAudioRoad::releaseAudioDecoders(PlayerAudioState& audio) {
  if (audio.aacDecoder) audio.aacDecoder->close();
  if (audio.opusDecoder) audio.opusDecoder->close();
  audio.aacDecoder.reset();
  audio.opusDecoder.reset();
}

void PlayerAudioRoad::releaseAudioDecoders() {
  state_.with([](PlayerAudioState& audio) { releaseAudioDecoders(audio); });
}

void PlayerAudioRoad::releaseAudioDecoders(PlayerAudioState& audio, bool resetSignatures,
                                           RetiredAudioPlayers& retired) {
  releaseAudioDecoders(audio);
  audio.audioCodec = SMAudioCodec::none;
  audio.configuredAudioChannels = 0;
  audio.configuredAudioSampleRate = 0;
  if (resetSignatures) {
    audio.configuredAudioSignature.reset();
    audio.failedAudioOutputSignature.reset();
    audio.audioOutputRetryAfterNs = 0;
    cancelAudioOutputRetry(audio);
  }
  // Stopped by the caller once the audio lock is let go: the player's stop
  // waits on its own queue, whose deliveries take this lock.
  retireSpeaker(audio, retired);
  audio.speakerRebuildFailedChannels = -1;
  audio.meterAccumulator.reset();
}

void PlayerAudioRoad::stopRetired(const RetiredAudioPlayers& retired) {
  assertNoViewModelLockHeld();
  for (const auto& player : retired) player->stop();
}

void PlayerAudioRoad::configureAudioOutput(std::optional<NativePlaybackAudioConfiguration> configuration,
                                           std::optional<std::string> channelLayout, std::uint64_t generation,
                                           std::optional<platform::Uuid> attempt, std::uint64_t revision,
                                           std::optional<std::uint64_t> retryDeadlineNs, bool force) {
  RetiredAudioPlayers retired;
  std::optional<AudioConfigurationOutcome> outcome;
  std::optional<std::uint64_t> retryDeadline;
  std::optional<SpeakerStart> speakerStart;
  {
    auto audio = state_.lock();
    if (generation != audio->audioPipelineGeneration || attempt != audio->audioPipelineAttemptID) return;
    if (force && audio->latestAudioMetadataRevision != revision) return;

    // Only a stream description refreshes the DeckLink layout: a retry
    // carries the layout it was started with, which may be out of date.
    // The DeckLink output lock nests in rank order; nothing is called under it.
    const auto refreshDeckLinkLayout = [&] {
      if (!force) return;
      const auto layout = deckLinkAudioLayoutTag(channelLayout, audio->configuredAudioChannels);
      deckLinkOutput_->with([&](PlayerDeckLinkOutputState& output) { output.sound.setLayout(layout); });
    };
    const auto now = audioRoadUptimeNs(*runtime_.clocks);

    if (!force) {
      const bool due = !audio->configuredAudioSignature && audio->failedAudioOutputSignature == configuration &&
                       retryDeadlineNs == audio->audioOutputRetryAfterNs && now >= audio->audioOutputRetryAfterNs;
      if (!due) return;
      audio->audioOutputRetryTask.reset();  // the running retry itself
    } else {
      if (configuration == audio->configuredAudioSignature) {
        refreshDeckLinkLayout();
        return;
      }
      if (audio->failedAudioOutputSignature == configuration && now < audio->audioOutputRetryAfterNs) {
        refreshDeckLinkLayout();  // the scheduled retry builds it
        return;
      }
      cancelAudioOutputRetry(*audio);
      audio->failedAudioOutputSignature.reset();
      audio->audioOutputRetryAfterNs = 0;
    }

    // Rebuild.
    auto& state = *audio;
    const auto r = ++state.audioConfigurationRevision;
    state.audioMeterSnapshotSequence = 0;
    state.configuredAudioSignature = configuration;
    // The seam to the next audio is smoothed against the previous
    // configuration's samples no more, and blocks decoded under it that
    // reach the DeckLink output late are refused.
    deckLinkOutput_->with([r](PlayerDeckLinkOutputState& output) { output.sound.forgetConfiguration(r); });
    outcome.emplace();
    outcome->publication.revision = r;

    // No audio: decoders, speaker output and meter go; a PCM description is
    // told why.
    const auto settleWithoutAudio = [&] {
      releaseAudioDecoders(state);
      state.audioCodec = SMAudioCodec::none;
      state.configuredAudioChannels = 0;
      state.configuredAudioSampleRate = 0;
      retireSpeaker(state, retired);
      state.speakerRebuildFailedChannels = -1;
      state.meterAccumulator.reset();
      state.audioOutputFailureReported = false;
      state.failedAudioOutputSignature.reset();
      state.audioOutputRetryAfterNs = 0;
      cancelAudioOutputRetry(state);
      if (configuration && configuration->codec == SMAudioCodec::pcm)
        outcome->publication.message = std::string(kUnsupportedPCMMessage);
      outcome->publication.clearOutputError = true;
      refreshDeckLinkLayout();
    };
    const bool decodable = configuration && !configuration->disablesPlayback();
    if (decodable && !isPlayableAudioShape(configuration->sampleRate, configuration->channelCount))
      outcome->refusal =
          audioShapeRefusal(configuration->codec, configuration->sampleRate, configuration->channelCount);
    if (!decodable || outcome->refusal) {
      settleWithoutAudio();
    } else {
      const auto& config = *configuration;
      // 1. Decoders.
      std::shared_ptr<codecs::AACDecoderWrapper> aac;
      std::shared_ptr<codecs::OpusProgrammeDecoder> opus;
      bool created = true;
      if (config.codec == SMAudioCodec::aac) {
        const auto asc = config.aacAudioSpecificConfig();
        auto made =
            codecs::AACDecoderWrapper::create(config.sampleRate, config.channelCount, audioOutputOptionalSpan(asc));
        if (made) aac = std::move(*made);
        created = static_cast<bool>(aac);
      } else if (config.codec == SMAudioCodec::opus) {
        const auto head = config.opusHead();
        const auto extension = config.opusExtensionHead();
        auto made = codecs::OpusProgrammeDecoder::create(
            config.sampleRate, config.channelCount, audioOutputOptionalSpan(head), audioOutputOptionalSpan(extension));
        if (made) opus = std::move(*made);
        created = static_cast<bool>(opus);
      }
      // A decoder plays what its codec configuration says (an Opus header
      // may announce up to 255 channels), whatever the description said.
      const auto decodedRate = aac ? aac->sampleRate() : opus ? opus->sampleRate() : config.sampleRate;
      const auto decodedChannels = aac ? aac->channelCount() : opus ? opus->outputChannelCount() : config.channelCount;
      if (created && !isPlayableAudioShape(decodedRate, decodedChannels)) {
        if (aac) aac->close();
        if (opus) opus->close();
        outcome->refusal = audioShapeRefusal(config.codec, decodedRate, decodedChannels);
        settleWithoutAudio();
      } else if (!created) {
        // Packets of this configuration find no decoder: without a codec
        // they are dropped instead of being read as the previous codec's
        // (PCM read from AAC or Opus bytes is loud noise).
        releaseAudioDecoders(state);
        state.audioCodec = SMAudioCodec::none;
        outcome->publication.channels = 0;
        outcome->publication.programmeChannels = state.configuredAudioChannels;
        refreshDeckLinkLayout();
      } else {
        // 2. Rate and channels.
        if (aac) {
          state.configuredAudioSampleRate = aac->sampleRate();
          state.configuredAudioChannels = aac->channelCount();
        } else if (opus) {
          state.configuredAudioSampleRate = opus->sampleRate();
          state.configuredAudioChannels = opus->outputChannelCount();
        } else {
          state.configuredAudioSampleRate = config.sampleRate;
          state.configuredAudioChannels = config.channelCount;
        }
        state.audioCodec = config.codec;
        state.configuredPCMBitsPerSample = config.pcmBitsPerSample.value_or(0);
        // 3. The new decoders replace the old.
        releaseAudioDecoders(state);
        state.aacDecoder = std::move(aac);
        state.opusDecoder = std::move(opus);
        // 4. Output channels for the speaker route.
        const auto shape = speakerOutputShape(state);
        // 5. The speaker to start once the lock is released.
        speakerStart = decideSpeakerStart(state, shape.outputChannels, retired);
        // 6. Meter.
        state.meterAccumulator = std::make_shared<media::ReceiverAudioMeter>(
            static_cast<int>(state.configuredAudioSampleRate), static_cast<int>(state.configuredAudioChannels),
            std::nullopt, static_cast<int>(shape.programmeChannels), *runtime_.clocks);
        // 7. Publication.
        outcome->publication.channels = state.configuredAudioChannels;
        outcome->publication.programmeChannels = shape.programmeChannels;
        refreshDeckLinkLayout();
      }
    }
  }
  if (speakerStart) {
    auto started = startSpeakerOutput(*speakerStart, retired);
    if (auto audio = lockToBookSpeaker(*speakerStart, started, retired)) {
      auto& state = **audio;
      if (started) {
        state.audioPlayer = std::move(*started);
        state.speakerPlaybackChannels = speakerStart->channels;
        markAudioOutputRecovered(state);
      } else {
        state.speakerRebuildFailedChannels = speakerStart->channels;
        state.configuredAudioSignature.reset();
        state.failedAudioOutputSignature = configuration;
        // A second from the failure: a start that took longer than that is
        // not tried again at once.
        const auto deadline = audioRoadUptimeNs(*runtime_.clocks) + kAudioOutputRetryIntervalNs;
        state.audioOutputRetryAfterNs = deadline;
        cancelAudioOutputRetry(state);
        retryDeadline = deadline;
        if (!state.audioOutputFailureReported) {
          state.audioOutputFailureReported = true;
          outcome->publication.outputError = std::string(kAudioOutputUnavailablePrefix) + started.error();
        }
      }
    }
  }
  stopRetired(retired);
  if (retryDeadline) {
    // Launched only now: a task may start running inside its launch, and the
    // retry takes the audio state lock.
    auto retry = startAudioOutputRetry(configuration, channelLayout, generation, attempt, revision, *retryDeadline);
    const bool kept = state_.with([&](PlayerAudioState& audio) {
      // Unless a description, a route rebuild or the retry itself settled
      // the failure meanwhile.
      if (audio.configuredAudioSignature || audio.failedAudioOutputSignature != configuration ||
          audio.audioOutputRetryAfterNs != *retryDeadline || audio.audioOutputRetryTask)
        return false;
      audio.audioOutputRetryTask = std::move(retry);
      return true;
    });
    if (!kept && retry) retry->cancel();
  }
  if (!outcome) return;
  if (outcome->refusal) platform::logger("qel.app.playback")->warn("{}", *outcome->refusal);
  outcome->publication.generation = generation;
  outcome->publication.attempt = attempt;
  publishConfiguration(std::move(outcome->publication));
}

std::optional<platform::Task<void>> PlayerAudioRoad::startAudioOutputRetry(
    std::optional<NativePlaybackAudioConfiguration> configuration, std::optional<std::string> channelLayout,
    std::uint64_t generation, std::optional<platform::Uuid> attempt, std::uint64_t revision, std::uint64_t deadline) {
  const std::weak_ptr<PlayerAudioRoad> weakSelf = self_;
  auto loop = runtime_.backgroundLoop;
  const auto* clocks = runtime_.clocks;
  auto retry = [weakSelf, loop, clocks, configuration = std::move(configuration),
                channelLayout = std::move(channelLayout), generation, attempt, revision,
                deadline]() -> asio::awaitable<void> {
    // Through the loop even when the deadline has passed: launched from the
    // background loop itself, the attempt would otherwise run inside its own
    // launch, and a speaker that keeps failing slowly would be retried again
    // and again without the loop ever getting control back.
    const auto now = audioRoadUptimeNs(*clocks);
    auto wait = platform::sleepFor(*loop, std::chrono::nanoseconds(now < deadline ? deadline - now : 0));
    co_await std::move(wait);  // a cancelled sleep throws and ends the task
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
    const auto self = weakSelf.lock();
    if (!self) co_return;
    self->configureAudioOutput(configuration, channelLayout, generation, attempt, revision, deadline, false);
  };
  return launchIsolatedTask(*runtime_.backgroundLoop, std::move(retry), media::TaskPriority::utility,
                            std::string("audio-output-retry"));
}

void PlayerAudioRoad::markAudioOutputRecovered(PlayerAudioState& audio) {
  if (!audio.configuredAudioSignature && audio.failedAudioOutputSignature)
    audio.configuredAudioSignature = audio.failedAudioOutputSignature;
  audio.speakerRebuildFailedChannels = -1;
  audio.audioOutputFailureReported = false;
  audio.failedAudioOutputSignature.reset();
  audio.audioOutputRetryAfterNs = 0;
  cancelAudioOutputRetry(audio);
  if (!audio.audioPipelineAttemptID) return;
  const auto generation = audio.audioPipelineGeneration;
  const auto attempt = audio.audioPipelineAttemptID;
  const auto r = audio.audioConfigurationRevision;
  publishOutputRecovered(r, generation, attempt);
}

void PlayerAudioRoad::retireSpeaker(PlayerAudioState& audio, RetiredAudioPlayers& retired) {
  if (audio.audioPlayer) retired.push_back(std::exchange(audio.audioPlayer, nullptr));
  audio.speakerPlaybackChannels = 0;
  audio.speakerStartPending = false;
  ++audio.speakerDecision;
}

PlayerAudioRoad::SpeakerStart PlayerAudioRoad::decideSpeakerStart(PlayerAudioState& audio, std::int64_t channels,
                                                                  RetiredAudioPlayers& retired) {
  retireSpeaker(audio, retired);
  audio.speakerStartPending = true;
  return SpeakerStart{.decision = audio.speakerDecision,
                      .sampleRate = audio.configuredAudioSampleRate,
                      .channels = channels,
                      .clock = audio.audioPlaybackClock,
                      .delayMs = audio.audioOutputDelayMs};
}

PlayerAudioRoad::StartedSpeaker PlayerAudioRoad::startSpeakerOutput(const SpeakerStart& start,
                                                                    RetiredAudioPlayers& retired) {
  assertNoViewModelLockHeld();
  if (!runtime_.makeAudioPlayer) return std::unexpected(std::string(kNoAudioOutputDescription));
  media::AudioPlayer::Options options;
  options.sampleRate = start.sampleRate;
  options.channelCount = start.channels;
  options.channelLayoutTag = std::nullopt;
  options.playbackClock = start.clock;
  options.deferPlaybackUntilFirstWrite = true;
  options.followsTimestamps = true;
  options.bufferSeconds = 0.2;
  auto player = runtime_.makeAudioPlayer(options);
  if (!player) return std::unexpected(std::string(kNoAudioOutputDescription));
  player->setDelay(start.delayMs);
  if (auto started = player->start(); !started) {
    retired.push_back(std::move(player));
    return std::unexpected(started.error().description());
  }
  return player;
}

std::optional<PlayerAudioRoad::LockedAudioState> PlayerAudioRoad::lockToBookSpeaker(SpeakerStart& start,
                                                                                   StartedSpeaker& started,
                                                                                   RetiredAudioPlayers& retired) {
  for (;;) {
    {
      auto audio = state_.lock();
      if (audio->speakerDecision != start.decision) {
        if (started) retired.push_back(std::move(*started));
        return std::nullopt;
      }
      // The output delay reaches a player only once it is in service: one
      // set while this one started is given to it before it is booked.
      if (!started || audio->audioOutputDelayMs == start.delayMs) {
        audio->speakerStartPending = false;
        return std::optional<LockedAudioState>(std::move(audio));
      }
      start.delayMs = audio->audioOutputDelayMs;
    }
    assertNoViewModelLockHeld();
    (*started)->setDelay(start.delayMs);
  }
}

std::optional<PlayerAudioRoad::SpeakerRouting> PlayerAudioRoad::rebuildSpeakerOutput(SpeakerStart start,
                                                                                     RetiredAudioPlayers& retired) {
  auto started = startSpeakerOutput(start, retired);
  auto audio = lockToBookSpeaker(start, started, retired);
  if (!audio) return std::nullopt;
  auto& state = **audio;
  if (!started) {
    state.speakerRebuildFailedChannels = start.channels;
    return std::nullopt;
  }
  state.audioPlayer = std::move(*started);
  state.speakerPlaybackChannels = start.channels;
  markAudioOutputRecovered(state);
  // The packet that asked for the rebuild, with the route now in effect.
  return speakerRouting(state);
}

}  // namespace qel::app
