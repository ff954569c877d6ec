// The playback pipeline start, the stream description's handling, the
// watermark policy, the receivers' description handlers and keyframe
// requests, and the relay state's hop to the main loop. What the view model
// still owns (the renderer's colour, the audio publications, the external
// playouts, the display link, the colour and stream labels) is reached
// through the host, each step in its old place in the order.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/audio_road/player_audio_road.hpp"
#include "app/base/guarded.hpp"
#include "app/base/player_published_state.hpp"
#include "app/base/player_runtime.hpp"
#include "app/base/task_launch.hpp"
#include "app/outputs/player_ndi_output_state.hpp"
#include "app/outputs/player_outputs.hpp"
#include "app/session/player_session.hpp"
#include "app/session/player_session_host.hpp"
#include "app/session/player_stream_labels.hpp"
#include "app/video_road/player_video_road.hpp"
#include "app/video_road/player_video_state.hpp"
#include "core/viewer_watermark_policy.hpp"
#include "platform/room/room.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"
#include "transport/description/stream_metadata.hpp"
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

void PlayerSession::applyWatermarkPolicy(const core::ViewerWatermarkPolicy& policy) {
  auto& state = host_.published();
  if (!policy.enabled) {
    state.viewerWatermarkPolicy.set(policy);
    return;
  }
  const bool wasEnabled = state.viewerWatermarkPolicy.value().enabled;
  state.viewerWatermarkPolicy.set(policy);
  if (wasEnabled) return;
  const bool deckLinkOn = state.isDeckLinkOutputEnabled.value();
  const bool ndiOn = state.isNDIOutputEnabled.value();
  if (deckLinkOn) links_.outputs.stopDeckLinkOutput();
  if (ndiOn) links_.outputs.stopNDIOutput();
  if (deckLinkOn || ndiOn) state.errorMessage.set(std::string(kWatermarkStoppedOutputsMessage));
}

std::uint64_t PlayerSession::beginNewPipelineGeneration(std::optional<platform::Uuid> attempt) {
  return links_.video.beginNewPipelineGeneration(attempt);
}

void PlayerSession::invalidatePipelineGeneration() {
  auto video = links_.video.state().lock();
  auto ndi = links_.outputs.ndiOutputState().lock();
  ++video->pipelineGeneration;
  video->reviewSourceReference.reset();
  video->advertisedVideoBitDepth.reset();
  video->pipelineAttemptID.reset();
  ndi->ndiOutputGeneration.reset();
  ndi->ndiOutputAttemptID.reset();
  ndi->ndiOutputFrameMetadata.reset();
  video->decodeRecovery = NativePlaybackDecodeRecoveryPolicy::State{};
  video->lastCleanStartKeyframeRequestNs = 0;
  video->playbackVideoCodec.advertised.reset();
  video->playbackVideoCodec.inferred.reset();
  video->sourceAutoColorConfig.reset();
  video->receivedColorConfig.reset();
  video->lastDetectedTransfer = color::TransferFunction::srgb;
}

std::uint64_t PlayerSession::startPlaybackPipeline(platform::Uuid attempt) {
  const auto& runtime = links_.runtime;
  auto displayLink = runtime.makeDisplayLink ? runtime.makeDisplayLink() : nullptr;
  if (!displayLink)
    displayLink = std::make_shared<media::SystemDisplayLinkProvider>(
        std::make_shared<platform::UnavailableDisplayTickSourceFactory>(), media::DisplayLinkQueues::shared());
  return startPlaybackPipeline(attempt, std::move(displayLink));
}

std::uint64_t PlayerSession::startPlaybackPipeline(std::optional<platform::Uuid> attempt,
                                                   std::shared_ptr<media::DisplayLinkProvider> displayLink) {
  // 1-4. The identity, the decoder, one clock for picture and sound, the
  // display-timed playout buffer on it and the session's picture memory.
  const auto start = links_.video.beginPipeline(attempt);
  const auto generation = start.generation;
  const auto& clock = start.clock;

  // 5-7.
  host_.applyRendererColorSettings();
  host_.notePipelineStart(clock);
  state().receiverTraceTotals = {};

  // 8-11. The audio identity; picture and sound share the clock.
  const auto audioRevision = links_.audio.startPipeline(generation, attempt, clock);
  host_.admitAudioPipeline(generation, attempt, audioRevision);

  // 12-13. A running NDI sender follows the new pipeline; external playouts
  // only for the outputs that are on.
  links_.outputs.ndiOutputState().with([&](PlayerNdiOutputState& ndi) {
    if (!ndi.ndiOutput) return;
    ndi.ndiOutputGeneration = generation;
    ndi.ndiOutputAttemptID = attempt;
  });
  const auto& published = host_.published();
  if (published.isNDIOutputEnabled.value()) links_.outputs.installNDIExternalPlayout();
  if (published.isDeckLinkOutputEnabled.value()) links_.outputs.installDeckLinkExternalPlayout();

  // 14. The display link and its tick.
  links_.video.presenter().attachDisplayLink(displayLink, generation, attempt);
  host_.startDisplayLink(std::move(displayLink));
  return generation;
}

void PlayerSession::handleStreamMetadata(const transport::StreamMetadata& metadata, std::uint64_t generation,
                                         std::optional<platform::Uuid> attempt) {
  if (const auto refusal = pipelineStartPictureRefusal(metadata.video)) {
    logPictureRefusal(metadata.streamId, *refusal);
    return;
  }
  // 1.
  const auto accepted = host_.acceptStreamMetadataRevision(generation, attempt);
  if (!accepted) return;
  const auto [streamRevision, receiptRevision] = *accepted;
  const auto& video = metadata.video;
  const auto& audio = metadata.audio;
  const auto color = pipelineStartCheckedColour(video.color);

  // 2. The layout travels beside the configuration, so a change of layout
  // alone does not rebuild the speaker output.
  links_.audio.configureAudioOutput(transport::NativePlaybackAudioConfiguration::decoderFor(audio, false),
                                    audio.channelLayout, generation, attempt, streamRevision, std::nullopt, true);
  // 3.
  host_.updateScopeSignal(color, video.bitDepth);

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
  const auto outcome = links_.video.takeDescription(description, streamRevision, generation, attempt);
  if (!outcome) return;
  if (outcome->programmeChanged) {
    launchIsolatedTask(*links_.runtime.mainLoop, [weakSelf = self_, generation, attempt] {
      if (const auto self = weakSelf.lock()) self->host_.resetTimecodeDisplay(generation, attempt);
    });
  }

  // 5. Within one programme, a description that repeats the colour in force
  // (a sender may describe its stream before every picture) is not published
  // again: each publication stamps the pictures already on their way as
  // outdated, starts colour detection over and sets the renderer's colour up
  // anew, which redraws the picture on screen.
  if (outcome->programmeChanged || !outcome->colourInForce)
    links_.video.resolveColour(description.colour, generation, attempt,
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
  const auto facts = links_.audio.state().with([&](const PlayerAudioState& state) -> std::optional<AudioFacts> {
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
  launchIsolatedTask(*links_.runtime.mainLoop, [weakSelf = self_, streamRevision, generation, attempt,
                                                audioRevision = facts->revision, videoLabels = std::move(videoLabels),
                                                audioLabels = std::move(audioLabels)]() mutable {
    const auto self = weakSelf.lock();
    if (!self) return;
    self->host_.publishStreamLabels(streamRevision, generation, attempt, audioRevision, std::move(videoLabels),
                                    std::move(audioLabels));
  });
}

bool PlayerSession::shouldRequestCleanStartKeyframe(std::uint64_t generation) {
  return links_.video.state().with([&](PlayerVideoState& video) {
    // Read inside the lock: a stamp stored meanwhile by another thread can
    // then never lie after `now`.
    const auto now = pipelineStartUptimeNs(*links_.runtime.clocks);
    if (video.pipelineGeneration != generation || !video.decodeRecovery.waitingForKeyframe) return false;
    const auto last = video.lastCleanStartKeyframeRequestNs;
    const std::uint64_t elapsed = now > last ? now - last : 0;
    if (last != 0 && elapsed <= kCleanStartKeyframeIntervalNs) return false;
    video.lastCleanStartKeyframeRequestNs = now;
    return true;
  });
}

std::function<void(const transport::StreamMetadata&)> PlayerSession::makeStreamDescriptionHandler(
    std::shared_ptr<platform::room::Room> room, std::string topic, std::uint64_t generation,
    std::optional<platform::Uuid> attempt, StreamDescriptionKeyframePath path,
    std::function<void(std::string)> requestKeyframe) {
  return [weakSession = self_, room = std::move(room), topic = std::move(topic), generation, attempt, path,
          requestKeyframe = std::move(requestKeyframe)](const transport::StreamMetadata& metadata) {
    const auto session = weakSession.lock();
    if (session) session->handleStreamMetadata(metadata, generation, attempt);
    if (!session) return;
    auto& mainLoop = *session->links_.runtime.mainLoop;
    launchIsolatedTask(mainLoop, [room, topic]() -> asio::awaitable<void> {
      if (!room) co_return;
      auto publication = transport::NativePlaybackControlPublisher::publishCodecCapabilities(
          room, topic, std::string(kNativePlayerClientName));
      co_await std::move(publication);
    });
    if (!session->shouldRequestCleanStartKeyframe(generation)) return;
    const std::string reason(kCleanStartKeyframeReason);
    if (path == StreamDescriptionKeyframePath::relay) {
      if (requestKeyframe) requestKeyframe(reason);
    } else {
      launchIsolatedTask(mainLoop, [requestKeyframe, reason] {
        if (requestKeyframe) requestKeyframe(reason);
      });
    }
    launchIsolatedTask(mainLoop, [weakSession, reason, path] {
      const auto owner = weakSession.lock();
      if (!owner || !owner->host_.benchTraceSink()) return;
      owner->host_.benchTraceSink()->record(
          "keyframe_requested",
          {{"reason", reason}, {"path", path == StreamDescriptionKeyframePath::relay ? "relay" : "hybrid"}});
    });
  };
}

std::function<void()> PlayerSession::makeKeyframeRequestPublisher(std::shared_ptr<platform::room::Room> room,
                                                                  std::string topic) {
  return [weakSession = self_, room = std::move(room), topic = std::move(topic)] {
    const auto session = weakSession.lock();
    if (!session) return;
    launchIsolatedTask(*session->links_.runtime.mainLoop, [weakSession, room, topic]() -> asio::awaitable<void> {
      const auto owner = weakSession.lock();
      if (!owner) co_return;
      auto request = owner->publishNativeKeyframeRequest(room, topic);
      co_await std::move(request);
    });
  };
}

asio::awaitable<void> PlayerSession::publishNativeKeyframeRequest(std::shared_ptr<platform::room::Room> room,
                                                                  std::string topic) {
  // Held while the request is on its way, as every hop of the session is.
  const auto self = self_.lock();
  static const auto log = platform::logger("qel.app.playback");
  const double seconds = std::chrono::duration<double>(links_.runtime.clocks->wallNow().time_since_epoch()).count();
  nlohmann::ordered_json request;
  request["type"] = "keyframe-request";
  request["timestamp"] = seconds;
  request["client"] = kNativePlayerClientName;
  const std::string text = request.dump();
  const std::vector<std::uint8_t> payload(text.begin(), text.end());

  std::optional<std::string> failure;
  const auto local = room ? room->localParticipant() : nullptr;
  if (!local) {
    failure = "the room has no local participant";
  } else {
    try {
      platform::room::DataPublishOptions options;
      options.topic = topic;
      options.reliable = true;
      auto publish = local->publishData(payload, std::move(options));
      co_await std::move(publish);
    } catch (const platform::room::RoomError& error) {
      failure = error.what();
    }
  }
  if (failure) {
    log->info("[Player] Failed to publish native keyframe request on {}: {}", topic, *failure);
  } else {
    log->info("[Player] Published native keyframe request on {}", topic);
  }
}


void PlayerSession::handleRelayConnectionState(transport::QUICRelayReceiverState state, std::uint64_t generation,
                                               std::optional<platform::Uuid> attempt, std::int64_t reconnects) {
  if (state == transport::QUICRelayReceiverState::connected) {
    if (reconnects != 0) {
      links_.runtime.mediaIngressQueue->post([weakSelf = self_, generation, attempt] {
        if (const auto self = weakSelf.lock()) self->links_.video.resetDecodePipeline(generation, attempt);
      });
    }
  }
  launchIsolatedTask(*links_.runtime.mainLoop, [weakSelf = self_, state, generation, attempt,
                                                firstDial = reconnects == 0] {
    if (const auto self = weakSelf.lock()) self->relayConnectionStateChanged(state, generation, attempt, firstDial);
  });
}

void PlayerSession::relayConnectionStateChanged(transport::QUICRelayReceiverState state, std::uint64_t generation,
                                                std::optional<platform::Uuid> attempt, bool firstDial) {
  using State = transport::QUICRelayReceiverState;
  // The receiver is started at the end of the join, which then publishes
  // connected; its first connecting state, delivered after that, is no
  // reconnect and must not show one.
  const bool joinsFirstDial = firstDial && (state == State::connecting || state == State::authenticating) &&
                              !host_.published().isConnectingToStream.value();
  if (attempt && !joinsFirstDial) {
    std::optional<std::string> failure;
    if (const auto& receiver = this->state().quicRelayReceiver)
      if (auto latest = receiver->latestFailure()) failure = std::move(latest->message);
    handleRelayFailure(state, generation, *attempt, std::move(failure));
  }
  relayStateObserved_.send(RelayStateHop{state, generation, attempt});
}

}  // namespace qel::app
