// The playback pipeline start, the stream description's handling, the
// watermark policy and the receivers' description handlers.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fmt/format.h>
#include <utility>

#include "app/audio_road/player_audio_road.hpp"
#include "app/player_audio_publisher.hpp"
#include "app/player_view_model_internal.hpp"
#include "app/outputs/player_outputs.hpp"
#include "app/base/task_launch.hpp"
#include "app/video_road/player_video_road.hpp"
#include "codecs/decoder_picture_memory.hpp"
#include "core/qel_bench_trace_sink.hpp"
#include "core/session_diagnostics.hpp"
#include "media/bounded_async_frame_queue.hpp"
#include "media/display_link_provider.hpp"
#include "media/external_video_playout.hpp"
#include "media/media_playback_clock.hpp"
#include "media/player_color_source_override.hpp"
#include "media/system_display_link_provider.hpp"
#include "media/video_playout_buffer.hpp"
#include "media/video_presenter.hpp"
#include "platform/data/iso8601.hpp"
#include "platform/display/display_tick_source.hpp"
#include "platform/runtime/log.hpp"
#include "transport/playback/native_playback_audio_configuration.hpp"
#include "transport/playback/native_playback_color_configuration.hpp"
#include "transport/control/native_playback_control_publisher.hpp"
#include "transport/playback/native_playback_video_codec.hpp"

namespace qel::app {

namespace {

std::uint64_t pipelineStartUptimeNs(const platform::Clocks& clocks) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clocks.monotonicNow().time_since_epoch()).count());
}

std::string pipelineStartVideoCodecLabel(transport::SMVideoCodec codec) {
  switch (codec) {
    case transport::SMVideoCodec::h264: return "H.264/AVC";
    case transport::SMVideoCodec::h265: return "H.265/HEVC";
    case transport::SMVideoCodec::av1: return "AV1";
  }
  return "H.264/AVC";
}

std::string pipelineStartChromaLabel(transport::ChromaSubsampling chroma) {
  switch (chroma) {
    case transport::ChromaSubsampling::yuv420: return "4:2:0";
    case transport::ChromaSubsampling::yuv422: return "4:2:2";
    case transport::ChromaSubsampling::yuv444: return "4:4:4";
  }
  return "4:2:0";
}

// The picture a description may announce: the geometry and cadence a
// sender's encoder accepts (1 to 16,384 pixels a side; a positive frame-rate
// fraction whose value is finite, above 0 and at most 1,000) and a depth the
// codecs carry (1 to 16 bits per component). A description beyond them
// comes from no sender this player knows; it is refused whole, with the
// reason, so its numbers never size anything or reach the outputs.
inline constexpr std::int64_t kPipelineStartLargestPictureSide = 16'384;
inline constexpr double kPipelineStartHighestFrameRate = 1'000.0;
inline constexpr std::int64_t kPipelineStartDeepestBitDepth = 16;

std::optional<std::string> pipelineStartPictureRefusal(const transport::VideoConfig& video) {
  const auto side = [](std::int64_t pixels) { return pixels >= 1 && pixels <= kPipelineStartLargestPictureSide; };
  if (!side(video.width) || !side(video.height)) return fmt::format("a picture of {}x{}", video.width, video.height);
  if (video.frameRateNumerator < 1 || video.frameRateDenominator < 1 || !std::isfinite(video.frameRate) ||
      !(video.frameRate > 0.0) || video.frameRate > kPipelineStartHighestFrameRate)
    return fmt::format("a frame rate of {}/{} ({})", video.frameRateNumerator, video.frameRateDenominator,
                       video.frameRate);
  if (video.bitDepth < 1 || video.bitDepth > kPipelineStartDeepestBitDepth)
    return fmt::format("a bit depth of {}", video.bitDepth);
  return std::nullopt;
}

// The first refusals, then every 30th: a publisher repeats its description.
void logPictureRefusal(const std::string& streamId, const std::string& reason) {
  static std::atomic<std::uint64_t> refusals{0};
  const auto count = ++refusals;
  if (count > 3 && count % 30 != 0) return;
  platform::logger("qel.app.playback")
      ->warn("[Player] Ignoring the stream description of {}: {} is beyond what a sender produces", streamId, reason);
}

// The colour block through its own rules once more: a block built in
// process may hold what the reader and the constructors never let through
// (a mastering luminance or chromaticity that is not a finite number in
// range); such members are dropped, as a received block's are.
transport::ColorConfig pipelineStartCheckedColour(const transport::ColorConfig& color) {
  std::optional<transport::MasteringDisplayPrimaries> mastering;
  if (const auto& given = color.masteringDisplayPrimaries) {
    mastering = transport::MasteringDisplayPrimaries::make(given->displayPrimaries, given->whitePoint);
    if (!mastering)
      platform::logOnce(platform::logger(transport::kStreamDescriptionLoggerName), transport::kOmittedPrimariesMessage,
                        spdlog::level::warn, "{}", transport::kOmittedPrimariesMessage);
  }
  return transport::ColorConfig(color.primaries, color.transferFunction, color.whitePoint, color.signalRange,
                                color.matrixCoefficients, color.maxContentLightLevel, color.maxFrameAverageLightLevel,
                                color.maxMasteringLuminance, color.minMasteringLuminance, color.signalColor, mastering);
}

std::string pipelineStartAudioCodecLabel(transport::SMAudioCodec codec) {
  switch (codec) {
    case transport::SMAudioCodec::none: return "None";
    case transport::SMAudioCodec::pcm: return "PCM (Uncompressed)";
    case transport::SMAudioCodec::aac: return "AAC";
    case transport::SMAudioCodec::opus: return "Opus";
  }
  return "None";
}

}  // namespace

std::string streamFrameRateLabel(double frameRate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4gfps", frameRate);
  return text;
}

inline constexpr std::string_view kWatermarkStoppedOutputsMessage =
    "External clean output was stopped because traceable viewer watermarking is active.";

void PlayerViewModel::applyWatermarkPolicy(const core::ViewerWatermarkPolicy& policy) {
  auto& state = published();
  if (!policy.enabled) {
    state.viewerWatermarkPolicy.set(policy);
    return;
  }
  const bool wasEnabled = state.viewerWatermarkPolicy.value().enabled;
  state.viewerWatermarkPolicy.set(policy);
  if (wasEnabled) return;
  const bool deckLinkOn = state.isDeckLinkOutputEnabled.value();
  const bool ndiOn = state.isNDIOutputEnabled.value();
  if (deckLinkOn) outputs_->stopDeckLinkOutput();
  if (ndiOn) outputs_->stopNDIOutput();
  if (deckLinkOn || ndiOn) state.errorMessage.set(std::string(kWatermarkStoppedOutputsMessage));
}

std::uint64_t PlayerViewModel::startPlaybackPipeline(platform::Uuid attempt) {
  auto displayLink = runtime_.makeDisplayLink ? runtime_.makeDisplayLink() : nullptr;
  if (!displayLink)
    displayLink = std::make_shared<media::SystemDisplayLinkProvider>(
        std::make_shared<platform::UnavailableDisplayTickSourceFactory>(), media::DisplayLinkQueues::shared());
  return startPlaybackPipeline(attempt, std::move(displayLink));
}

std::uint64_t PlayerViewModel::startPlaybackPipeline(std::optional<platform::Uuid> attempt,
                                                     std::shared_ptr<media::DisplayLinkProvider> displayLink) {
  // 1-4. The identity, the decoder, one clock for picture and sound, the
  // display-timed playout buffer on it and the session's picture memory.
  const auto start = videoRoad_->beginPipeline(attempt);
  const auto generation = start.generation;
  const auto& clock = start.clock;

  // 5-7.
  applyRendererColorSettings();
  auto& main = mainState();
  const auto drops = videoDecodeQueue_->dropCounts();
  main.queueDropsAtJoin = QueueDrops{drops.pressure, drops.keyframeWait};
  main.receiverTraceTotals = {};
  main.externalPlaybackClock = clock;

  // 8-9. The audio identity; picture and sound share the clock.
  const auto audioRevision = audioRoad_->startPipeline(generation, attempt, clock);
  main.audioConfigurationPublicationGate.admit(audioRevision);
  const media::OrderedPublicationToken meterStart{audioRevision, 0};
  if (!main.audioMeterPublicationGate.latest || *main.audioMeterPublicationGate.latest < meterStart)
    main.audioMeterPublicationGate.latest = meterStart;

  // 10-11.
  PlayerAudioPublisher(*this).clearPublishedAudio();
  auto& state = published();
  launchIsolatedTask(*runtime_.mainLoop, [weakSelf = weak_from_this(), generation, attempt, audioRevision] {
    const auto self = weakSelf.lock();
    if (!self || !PlayerAudioPublisher(*self).isCurrent(generation, attempt, generation, attempt, audioRevision))
      return;
    auto& error = self->published().errorMessage;
    if (error.value() && error.value()->starts_with(kAudioOutputUnavailableMarker)) error.set(std::nullopt);
  });

  // 12-13. A running NDI sender follows the new pipeline; external playouts
  // only for the outputs that are on.
  outputs_->ndiOutputState().with([&](PlayerNdiOutputState& ndi) {
    if (!ndi.ndiOutput) return;
    ndi.ndiOutputGeneration = generation;
    ndi.ndiOutputAttemptID = attempt;
  });
  if (state.isNDIOutputEnabled.value()) outputs_->installNDIExternalPlayout();
  if (state.isDeckLinkOutputEnabled.value()) outputs_->installDeckLinkExternalPlayout();

  // 14. The display link and its tick.
  videoRoad_->presenter().attachDisplayLink(displayLink, generation, attempt);
  if (main.presentationDisplayID) displayLink->setDisplay(platform::DisplayId{*main.presentationDisplayID});
  displayLink->start();
  main.displayLink = std::move(displayLink);
  return generation;
}

void PlayerViewModel::handleStreamMetadata(const transport::StreamMetadata& metadata, std::uint64_t generation,
                                           std::optional<platform::Uuid> attempt) {
  if (const auto refusal = pipelineStartPictureRefusal(metadata.video)) {
    logPictureRefusal(metadata.streamId, *refusal);
    return;
  }
  // 1.
  const auto accepted = acceptStreamMetadataRevision(generation, attempt);
  if (!accepted) return;
  const auto [streamRevision, receiptRevision] = *accepted;
  const auto& video = metadata.video;
  const auto& audio = metadata.audio;
  const auto color = pipelineStartCheckedColour(video.color);

  // 2. The layout travels beside the configuration, so a change of layout
  // alone does not rebuild the speaker output.
  audioRoad_->configureAudioOutput(transport::NativePlaybackAudioConfiguration::decoderFor(audio, false),
                                   audio.channelLayout, generation, attempt, streamRevision, std::nullopt, true);
  // 3.
  scopeSignal_->updateScopeSignal(color, video.bitDepth);

  // 4. Only while no newer description was accepted meanwhile.
  PlayerVideoRoad::Description description;
  auto& candidate = description.reference;
  candidate.streamId = metadata.streamId;
  candidate.streamStartTime = platform::formatIso8601(metadata.startTime);
  candidate.sourceName = metadata.name;
  candidate.mediaTimeUs = "0";
  candidate.rateNumerator = video.frameRateNumerator;
  candidate.rateDenominator = video.frameRateDenominator;
  candidate.sourceWidth = video.width;
  candidate.sourceHeight = video.height;
  description.codec = transport::decoderCodec(video.codec);
  description.bitDepth = video.bitDepth;
  description.colour = transport::NativePlaybackColorConfiguration::make(color);
  const auto outcome = videoRoad_->takeDescription(description, streamRevision, generation, attempt);
  if (!outcome) return;
  if (outcome->programmeChanged) {
    launchIsolatedTask(*runtime_.mainLoop, [weakSelf = weak_from_this(), generation, attempt] {
      if (const auto self = weakSelf.lock()) self->resetTimecodeDisplay(generation, attempt);
    });
  }

  // 5. Within one programme, a description that repeats the colour in force
  // (a sender may describe its stream before every picture) is not published
  // again: each publication stamps the pictures already on their way as
  // outdated, starts colour detection over and sets the renderer's colour up
  // anew, which redraws the picture on screen.
  if (outcome->programmeChanged || !outcome->colourInForce)
    videoRoad_->resolveColour(description.colour, generation, attempt,
                              {.streamRevision = streamRevision, .receiptRevision = receiptRevision});

  // 6-7. The texts; the audio ones only while the audio identity is this one.
  StreamVideoLabels videoLabels{
      .resolution = std::to_string(video.width) + "x" + std::to_string(video.height),
      .fps = streamFrameRateLabel(video.frameRate),
      .codecName = pipelineStartVideoCodecLabel(video.codec),
      .bitDepth = video.bitDepth,
      .chroma = pipelineStartChromaLabel(video.chromaSubsampling),
      .codec = video.codec,
      .width = video.width,
      .height = video.height,
  };
  struct AudioFacts {
    std::int64_t channels;
    std::int64_t sampleRate;
    std::uint64_t revision;
  };
  const auto facts = audioState_.with([&](const PlayerAudioState& state) -> std::optional<AudioFacts> {
    if (state.audioPipelineGeneration != generation || state.audioPipelineAttemptID != attempt) return std::nullopt;
    return AudioFacts{state.configuredAudioChannels, state.configuredAudioSampleRate, state.audioConfigurationRevision};
  });
  if (!facts) return;
  StreamAudioLabels audioLabels{
      .codecName = pipelineStartAudioCodecLabel(audio.codec),
      .channels = facts->channels >= 1 ? facts->channels : audio.channelCount,
      .sampleRate = facts->sampleRate >= 1 ? facts->sampleRate : audio.sampleRate,
  };
  // 8.
  launchIsolatedTask(*runtime_.mainLoop, [weakSelf = weak_from_this(), streamRevision, generation, attempt,
                                          audioRevision = facts->revision, videoLabels = std::move(videoLabels),
                                          audioLabels = std::move(audioLabels)]() mutable {
    const auto self = weakSelf.lock();
    if (!self) return;
    self->publishStreamDescription(streamRevision, generation, attempt, std::move(videoLabels));
    self->publishStreamAudioLabels(streamRevision, generation, attempt, audioRevision, std::move(audioLabels));
  });
}

bool PlayerViewModel::shouldRequestCleanStartKeyframe(std::uint64_t generation) {
  return videoState_.with([&](PlayerVideoState& video) {
    // Read inside the lock: a stamp stored meanwhile by another thread can
    // then never lie after `now`.
    const auto now = pipelineStartUptimeNs(*runtime_.clocks);
    if (video.pipelineGeneration != generation || !video.decodeRecovery.waitingForKeyframe) return false;
    const auto last = video.lastCleanStartKeyframeRequestNs;
    const std::uint64_t elapsed = now > last ? now - last : 0;
    if (last != 0 && elapsed <= kCleanStartKeyframeIntervalNs) return false;
    video.lastCleanStartKeyframeRequestNs = now;
    return true;
  });
}

std::function<void(const transport::StreamMetadata&)> makeStreamDescriptionHandler(
    std::weak_ptr<PlayerViewModel> weakModel, std::shared_ptr<platform::room::Room> room, std::string topic,
    std::uint64_t generation, std::optional<platform::Uuid> attempt, StreamDescriptionKeyframePath path,
    std::function<void(std::string)> requestKeyframe) {
  return [weakModel = std::move(weakModel), room = std::move(room), topic = std::move(topic), generation, attempt, path,
          requestKeyframe = std::move(requestKeyframe)](const transport::StreamMetadata& metadata) {
    const auto model = weakModel.lock();
    if (model) model->handleStreamMetadata(metadata, generation, attempt);
    if (!model) return;
    auto& mainLoop = *model->runtime().mainLoop;
    launchIsolatedTask(mainLoop, [weakModel, room, topic]() -> asio::awaitable<void> {
      if (!room) co_return;
      auto publication = transport::NativePlaybackControlPublisher::publishCodecCapabilities(
          room, topic, std::string(kNativePlayerClientName));
      co_await std::move(publication);
    });
    if (!model->shouldRequestCleanStartKeyframe(generation)) return;
    const std::string reason(kCleanStartKeyframeReason);
    if (path == StreamDescriptionKeyframePath::relay) {
      if (requestKeyframe) requestKeyframe(reason);
    } else {
      launchIsolatedTask(mainLoop, [requestKeyframe, reason] {
        if (requestKeyframe) requestKeyframe(reason);
      });
    }
    launchIsolatedTask(mainLoop, [weakModel, reason, path] {
      const auto owner = weakModel.lock();
      if (!owner || !owner->mainState().benchTraceSink) return;
      owner->mainState().benchTraceSink->record(
          "keyframe_requested",
          {{"reason", reason}, {"path", path == StreamDescriptionKeyframePath::relay ? "relay" : "hybrid"}});
    });
  };
}

std::function<void()> makeKeyframeRequestPublisher(std::weak_ptr<PlayerViewModel> weakModel,
                                                   std::shared_ptr<platform::room::Room> room, std::string topic) {
  return [weakModel = std::move(weakModel), room = std::move(room), topic = std::move(topic)] {
    const auto model = weakModel.lock();
    if (!model) return;
    launchIsolatedTask(*model->runtime().mainLoop, [weakModel, room, topic]() -> asio::awaitable<void> {
      const auto owner = weakModel.lock();
      if (!owner) co_return;
      auto request = owner->publishNativeKeyframeRequest(room, topic);
      co_await std::move(request);
    });
  };
}

}  // namespace qel::app
