// The controller of one sending session. Given a video source, an optional
// audio source and an encoder configuration, start() builds the session's
// transport selector, video pipeline and audio pipeline, wires their handlers
// to the application's callbacks and starts three periodic tasks on the
// orchestrator's run loop; stop() tears it all down and writes the session
// report. It owns no transport: the application makes the stream sender
// (TransportService), feeds its mode changes and fan-out state in here and
// takes the encoded media out of onVideoFrame and onEncodedAudio.
//
//   auto session = SessionOrchestrator::create(core::SessionProfile::colour());
//   session->setCallbacks({.onVideoFrame = ..., .onEncodedAudio = ...});
//   if (auto started = session->start(video, audio, config); !started) ...
//   service->setOnModeChange([&](auto mode, auto&) { session->handleTransportModeChange(mode); });
//   (callbacks.onTransportRetryNeeded = [&] { service->retryRelay(); };)
//   ...
//   session->stop();
//
// Generations: every start and every accepted stop moves `generation` on,
// and every handler and task of a session carries the generation of its
// start, so work of an earlier session that arrives late is dropped, never
// cancelled late. A stop given the generation of a failed start stops only
// that start.
//
// Threads: every operation from any thread; start() blocks while the
// pipelines start. Handlers run on the pipelines' threads, the tasks on the
// run loop. Lock order: viewer negotiation, then lifecycle, then the bitrate
// policy's locks, then the video pipeline's state lock
// (streamer_lock_ranks.hpp). Callbacks are called with none of them held,
// except that viewer negotiation calls onError and the policy's
// onBitratePolicyChanged with its own (recursive) lock held.
// Running and generation are also published together in one atomic word,
// written under the lifecycle lock: the video pipeline asks the start's
// cancellation check with its own locks held, so that check must take none.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "color/captured_hdr_metadata.hpp"
#include "color/video_processing_settings.hpp"
#include "core/audio_encoding_settings.hpp"
#include "core/audio_source.hpp"
#include "core/diagnostic_report.hpp"
#include "core/encoder_update_channel.hpp"
#include "core/interval_snapshot.hpp"
#include "core/media_policy.hpp"
#include "core/session_diagnostics.hpp"
#include "core/session_profile.hpp"
#include "core/stream_metadata.hpp"
#include "core/video_encoder_config.hpp"
#include "core/video_source.hpp"
#include "platform/data/json.hpp"
#include "platform/runtime/ordered_mutex.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/task.hpp"
#include "services/streamer/audio_pipeline.hpp"
#include "services/streamer/session_bitrate_policy.hpp"
#include "services/streamer/stream_metadata_publication.hpp"
#include "services/streamer/streamer_frame_processor.hpp"
#include "services/streamer/streamer_lock_ranks.hpp"
#include "services/streamer/transport_selector.hpp"
#include "services/streamer/video_pipeline.hpp"
#include "transport/description/color_config.hpp"
#include "transport/hybrid/hybrid_transport_mode.hpp"

namespace spdlog {
class logger;
}

namespace qel::services {

// A start abandoned through its isCancelled, or overtaken by a stop.
struct SessionStartCancelled {
  friend bool operator==(const SessionStartCancelled&, const SessionStartCancelled&) = default;
};

// Why a start failed: cancelled, or the video pipeline's own start error,
// passed on unchanged (its own cancellation included). Audio never fails a
// start.
struct SessionStartError {
  std::variant<SessionStartCancelled, VideoPipelineStartError> cause;
  // Cancelled here or inside the video pipeline's start.
  bool isCancellation() const;
  std::string description() const;
  friend bool operator==(const SessionStartError&, const SessionStartError&) = default;
};

// The application's hooks. All optional; the ones marked "any thread" may
// be called from any thread, the others from the pipeline thread that
// produced the value.
struct SessionOrchestratorCallbacks {
  std::function<void(const core::EncodedFrameData&)> onVideoFrame;
  // Any thread. Whether viewer adaptation may turn an HDR stream into SDR.
  std::function<bool()> allowHDRToSDRFallback = [] { return false; };
  // Any thread. The application's own processing of each captured frame.
  codecs::FrameProcessor processFrame;
  // Any thread. When set, frames go through managed colour processing.
  std::function<color::VideoProcessingSettings()> managedFrameSettings;
  // Any thread.
  std::function<void(const codecs::PixelBufferRef&)> onSourceFrame;
  // Any thread.
  codecs::ConfigurationAppliedHandler onConfigurationApplied;
  // Any thread.
  std::function<void(const VideoPipelineError&)> onError;
  std::function<void(const codecs::PixelBufferRef&)> onPreviewFrame;
  AudioPipeline::RawCallback onAudioFrame;
  AudioPipeline::EncodedCallback onEncodedAudio;
  AudioPipeline::MeterCallback onRawAudioSamples;
  std::function<void(const core::DiagnosticReport&)> onStatsUpdate;
  std::function<void(const core::IntervalSnapshot&)> onIntervalSnapshot;
  std::function<void(const core::VideoEncoderConfig&, const std::optional<std::string>& reason)> onEncoderConfigChanged;
  std::function<void(std::int64_t bitrateBps, const std::string& reason)> onEffectiveBitrateChanged;
  std::function<void(std::int64_t bitrateBps, const std::string& reason)> onBitratePolicyChanged;
  std::function<void(const core::StreamMetadata&)> onMetadataChange;
  std::function<void(const core::VideoEncoderConfig&, const transport::ColorConfig&)> onStreamMetadataChange;
  std::function<void(const AudioPipelineStartError&)> onAudioStartFailed;
  // On the run loop, at most once a health check (every 5 s): the
  // transport is disconnected and no tier is left to fall back to, so
  // nothing connects again by itself. The application asks its transport to
  // try again (TransportService::retryRelay).
  std::function<void()> onTransportRetryNeeded;
};

struct SessionOrchestratorOptions {
  // Where the periodic tasks run; none: a serial queue of the orchestrator's
  // own ("qel.services.orchestrator"). Must outlive the orchestrator.
  platform::RunLoop* runLoop = nullptr;
  // How every session's video pipeline makes its encoders and reads time.
  VideoPipelineOptions videoPipeline{};
  // How every session's audio pipeline makes its encoders.
  AudioPipeline::Codecs audioCodecs = AudioPipeline::Codecs::real();
  // Where managed frame processing finds its colour processor; empty: the
  // shared one.
  StreamerFrameProcessor::ColourProcessorSource colourProcessor{};
};

class SessionOrchestrator : public std::enable_shared_from_this<SessionOrchestrator> {
 public:
  using Callbacks = SessionOrchestratorCallbacks;
  using Options = SessionOrchestratorOptions;
  using StartResult = std::expected<void, SessionStartError>;

  // The media policy defaults to the standard one of the profile's session
  // type. Starts nothing.
  static std::shared_ptr<SessionOrchestrator> create(core::SessionProfile profile,
                                                     std::optional<core::MediaPolicy> mediaPolicy = std::nullopt,
                                                     bool allowsOpusExtension = false, Options options = {});
  ~SessionOrchestrator();
  SessionOrchestrator(const SessionOrchestrator&) = delete;
  SessionOrchestrator& operator=(const SessionOrchestrator&) = delete;

  const core::SessionProfile& profile() const { return profile_; }
  const core::MediaPolicy& mediaPolicy() const { return mediaPolicy_; }
  const std::shared_ptr<core::SessionDiagnostics>& diagnostics() const { return diagnostics_; }
  const std::shared_ptr<core::EncoderUpdateChannel>& encoderUpdateChannel() const { return encoderUpdateChannel_; }
  SessionBitratePolicy& bitratePolicy() { return bitratePolicy_; }

  void setCallbacks(Callbacks callbacks);
  Callbacks callbacks() const;
  // The stream sender's back-pressure query; also installed on the running
  // video pipeline at once.
  void setShouldDropVideoBeforeEncode(std::function<bool()> query);

  // `isCancelled` (may be empty) lets the caller abandon the start; it is
  // asked with the lifecycle lock held and must not call back in here. A
  // second start while running returns at once without effect.
  StartResult start(std::shared_ptr<core::VideoSource> videoSource, std::shared_ptr<core::AudioSource> audioSource,
                    const core::VideoEncoderConfig& encoderConfig,
                    std::optional<core::AudioEncodingSettings> audioSettings = std::nullopt,
                    std::function<bool()> isCancelled = {});
  // The same with the profile's video defaults and its audio defaults.
  StartResult start(std::shared_ptr<core::VideoSource> videoSource, std::shared_ptr<core::AudioSource> audioSource,
                    std::function<bool()> isCancelled = {});

  // With a generation: only when it is still the current one. Stopping an
  // idle orchestrator only moves the generation on.
  void stop(std::optional<std::uint64_t> expectedGeneration = std::nullopt);
  // True when every stopped session's video pipeline has finished its runs
  // within `timeoutSeconds` (negative counts as 0); those are forgotten.
  bool waitForStoppedVideoPipelines(double timeoutSeconds);

  bool isRunning() const;
  std::uint64_t generation() const;
  // The running session's generation, read in one step; none when stopped.
  std::optional<std::uint64_t> runningGeneration() const;
  // A session ran and is not running now (an orchestrator never started
  // has not stopped).
  bool hasStopped() const;
  std::shared_ptr<TransportSelector> transportSelector() const;
  std::shared_ptr<AudioPipeline> audioPipeline() const;
  std::shared_ptr<VideoPipeline> videoPipeline() const;

  void requestKeyframe();
  // The HDR metadata prepared from the source frames, when it was prepared
  // for this signal.
  std::optional<color::CapturedHDRMetadata> preparedHDRMetadata(const core::VideoColorContract& signal) const;

  // Forwarded to the running audio pipeline; nothing without one.
  void setAudioDelay(double seconds);
  void setAudioMuted(bool muted);
  void setAudioChannelGains(std::span<const float> gains);
  void setAudioLimiterEnabled(bool enabled);
  void setAudioLimiterCeiling(double dB);

  // The transport's mode: tiers, keyframe and the bitrate policy follow it.
  // Before a start or after a stop only the policy follows.
  void handleTransportModeChange(transport::HybridTransportMode mode);

  // The bitrate policy's operations.
  void setOperatorBitrate(std::int64_t bitrateBps) { bitratePolicy_.setOperatorBitrate(bitrateBps); }
  void restoreOperatorBitrate(std::int64_t bitrateBps) { bitratePolicy_.restoreOperatorBitrate(bitrateBps); }
  void setRelayFanoutActive(bool active) { bitratePolicy_.setRelayFanoutActive(active); }
  void applyBitratePolicy(const std::string& reason) { bitratePolicy_.applyBitratePolicy(reason); }
  std::expected<void, AdaptiveBitrateController::BoundsError> enableAdaptiveBitrate(
      std::int64_t initialBps, std::int64_t floorBps, std::int64_t ceilingBps,
      const AdaptiveBitrateController::Thresholds& thresholds = AdaptiveBitrateController::Thresholds::defaults()) {
    return bitratePolicy_.enableAdaptiveBitrate(initialBps, floorBps, ceilingBps, thresholds);
  }
  void disableAdaptiveBitrate() { bitratePolicy_.disableAdaptiveBitrate(); }
  std::shared_ptr<AdaptiveBitrateController> adaptiveBitrate() const { return bitratePolicy_.adaptiveBitrate(); }
  void ingestQualitySample(double jitterMs, double throughputMbps, double packetLossPercent, std::int64_t bufferLevel) {
    bitratePolicy_.ingestQualitySample(jitterMs, throughputMbps, packetLossPercent, bufferLevel);
  }

  // The session's audio block now: the audio pipeline's, or the profile's
  // defaults without one.
  core::StreamMetadata::AudioMetadata currentAudioMetadata() const;

  // Viewers' reports, as the stream sender hands them on. A capability
  // report narrows the viewers' merged record and the receiver ceiling and
  // moves the running encoder to a format every viewer decodes; a codec
  // request asks for one format, still bounded by that record. Nothing
  // happens without a video pipeline; failures go to onError.
  void handleViewerCapabilities(const platform::Json& report);
  void handleViewerCodecRequest(const std::string& codec, const std::string& chroma, std::int64_t bitDepth);
  void applyViewerCompatibleConfiguration(const core::VideoEncoderConfig& requested,
                                          const std::optional<std::string>& reason);

 private:
  SessionOrchestrator(core::SessionProfile profile, std::optional<core::MediaPolicy> mediaPolicy,
                      bool allowsOpusExtension, Options options);

  StartResult startSession(const std::shared_ptr<core::VideoSource>& videoSource,
                           const std::shared_ptr<core::AudioSource>& audioSource,
                           const core::VideoEncoderConfig& encoderConfig,
                           const std::optional<core::AudioEncodingSettings>& audioSettings,
                           const std::function<bool()>& isCancelled);
  std::optional<SessionStartError> startVideo(const std::shared_ptr<core::VideoSource>& videoSource,
                                              const std::shared_ptr<VideoPipeline>& pipeline, std::uint64_t generation,
                                              const std::function<bool()>& isCancelled);
  // Nothing when the session goes on (with or without audio).
  std::optional<SessionStartError> startAudio(const std::shared_ptr<core::AudioSource>& audioSource,
                                              bool sameObjectAsVideo,
                                              const std::optional<core::AudioEncodingSettings>& audioSettings,
                                              std::uint64_t generation, const std::function<bool()>& isCancelled);
  core::AudioEncodingSettings defaultAudioSettings() const;
  void wireVideoPipeline(VideoPipeline& pipeline, std::uint64_t generation);
  void wireAudioPipeline(AudioPipeline& pipeline, std::uint64_t generation);
  void logSessionStarted(const core::VideoEncoderConfig& encoderConfig);

  // Caller holds lifecycleLock_.
  bool isCurrentLocked(std::uint64_t generation) const { return running_ && generation_ == generation; }
  bool isCurrentLocked(std::uint64_t generation, const std::function<bool()>& isCancelled) const;
  void publishRunWordLocked();
  // Without a lock: the word published under it.
  bool isCurrent(std::uint64_t generation) const;
  // The orchestrator, while the session of `generation` is the running one.
  static std::shared_ptr<SessionOrchestrator> currentSession(const std::weak_ptr<SessionOrchestrator>& weak,
                                                             std::uint64_t generation);

  // Handlers and seams.
  void installFrameProcessing(VideoPipeline& pipeline, std::uint64_t generation, const Callbacks& callbacks);
  void handleConfigurationApplied(const core::VideoEncoderConfig& config,
                                  const codecs::EncoderOutputObservation& observation);
  // onMetadataChange and onStreamMetadataChange for `config`.
  void publishStreamDescription(const Callbacks& callbacks, const core::VideoEncoderConfig& config,
                                const core::StreamMetadata::AudioMetadata& audio,
                                const std::optional<color::CapturedHDRMetadata>& matchingHDR) const;
  bool allowHDRToSDRFallback() const;
  void reportViewerError(const codecs::VTSessionError& error);
  void forwardEncodedFrame(const core::EncodedFrameData& frame);
  void stampTransportMode();

  // The periodic tasks.
  void startTasksLocked(std::uint64_t generation);
  static asio::awaitable<void> statisticsLoop(std::weak_ptr<SessionOrchestrator> weak, platform::RunLoop* loop,
                                              std::uint64_t generation);
  static asio::awaitable<void> transportHealthLoop(std::weak_ptr<SessionOrchestrator> weak, platform::RunLoop* loop,
                                                   std::uint64_t generation);
  static asio::awaitable<void> metadataLoop(std::weak_ptr<SessionOrchestrator> weak, platform::RunLoop* loop,
                                            std::uint64_t generation);
  void publishStatistics();
  void publishMetadataIfChanged(StreamMetadataPublication& publication, std::uint64_t generation);
  void checkTransportHealth();
  // Disconnected, with no tier left to fall back to.
  bool isTransportStranded(const TransportSelector& selector);

  // Shared, not copied: handlers read one or two of them per frame.
  std::shared_ptr<const Callbacks> currentCallbacks() const;

  const std::shared_ptr<spdlog::logger> logger_;
  const core::SessionProfile profile_;
  const core::MediaPolicy mediaPolicy_;
  const bool allowsOpusExtension_;
  const Options options_;
  std::unique_ptr<platform::RunLoop> ownLoop_;
  platform::RunLoop* const loop_;
  const std::shared_ptr<core::SessionDiagnostics> diagnostics_;
  const std::shared_ptr<core::EncoderUpdateChannel> encoderUpdateChannel_;

  // Viewer negotiation holds this while it reads the lifecycle and the
  // policy. Recursive, and a plain std::recursive_mutex: its rank (600, the
  // lowest of the orchestrator's) is not checked.
  mutable std::recursive_mutex viewerNegotiationLock_;

  mutable platform::OrderedMutex lifecycleLock_{lock_rank::kOrchestratorLifecycle, "orchestrator lifecycle"};
  // Guarded by lifecycleLock_:
  std::vector<std::shared_ptr<VideoPipeline>> stoppedVideoPipelines_;
  std::shared_ptr<VideoPipeline> videoPipeline_;
  std::shared_ptr<AudioPipeline> audioPipeline_;
  std::shared_ptr<TransportSelector> transportSelector_;
  bool running_ = false;
  std::uint64_t generation_ = 0;
  std::optional<std::int64_t> lastObservedBitrateBps_;
  std::optional<color::CapturedHDRMetadata> preparedHDR_;
  std::optional<PendingConfigurationReason> pendingConfigReason_;
  std::optional<platform::Task<void>> statsTask_;
  std::optional<platform::Task<void>> reconnectTask_;
  std::optional<platform::Task<void>> metadataTask_;
  std::function<bool()> shouldDropVideoBeforeEncode_;

  // `running_` (bit 0) and `generation_` (the rest), stored under
  // lifecycleLock_ whenever either changes; shared with the start's
  // cancellation check, which may outlive the orchestrator.
  const std::shared_ptr<std::atomic<std::uint64_t>> runWord_ = std::make_shared<std::atomic<std::uint64_t>>(0);

  SessionBitratePolicy bitratePolicy_;

  // A leaf: held only to copy or replace the callbacks.
  mutable std::mutex callbacksLock_;
  std::shared_ptr<const Callbacks> callbacks_;  // callbacksLock_
};

}  // namespace qel::services
