/*
 * Carries one sending session from start to stop: it builds the pipelines, routes what they
 * produce to the application's callbacks and takes them down again. Session state changes under
 * lifecycleLock_, but the pipelines are started and stopped outside it, so a stop can arrive
 * between any two steps of a start. Each step therefore checks its generation again before going
 * on, and undoes itself through stop(generation) when it has been overtaken. Handlers make the
 * same check before they pass anything on, then read the callbacks afresh.
 */
#include "services/streamer/session_orchestrator.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/media_policy.hpp"
#include "platform/data/wire_enum.hpp"
#include "platform/runtime/log.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "services/streamer/encoder_configuration_summary.hpp"
#include "services/streamer/file_playback_source.hpp"
#include "services/streamer/streamer_frame_processor.hpp"

namespace qel::services {

namespace {

// Generation 3 gives 7 while running and 6 once stopped, so a single comparison of the word tests
// both the generation and the running flag.
constexpr std::uint64_t runWordFor(bool running, std::uint64_t generation) {
  return (generation << 1) | (running ? 1U : 0U);
}

// The two interfaces are separate types, so both pointers are converted to their common
// MediaSource base before being compared. A missing source never counts as shared.
bool isSameObject(const std::shared_ptr<core::VideoSource>& video, const std::shared_ptr<core::AudioSource>& audio) {
  if (!video || !audio) return false;
  return static_cast<const core::MediaSource*>(video.get()) == static_cast<const core::MediaSource*>(audio.get());
}

}  // namespace

// Any cause other than a pipeline error is SessionStartCancelled, so the first test is enough for
// it. A pipeline error counts only when its own cause is VideoPipelineCancelled.
bool SessionStartError::isCancellation() const {
  const auto* pipeline = std::get_if<VideoPipelineStartError>(&cause);
  return !pipeline || std::holds_alternative<VideoPipelineCancelled>(pipeline->cause);
}

std::string SessionStartError::description() const {
  if (const auto* pipeline = std::get_if<VideoPipelineStartError>(&cause)) return pipeline->description();
  return "The session start was cancelled.";
}

std::shared_ptr<SessionOrchestrator> SessionOrchestrator::create(core::SessionProfile profile,
                                                                 std::optional<core::MediaPolicy> mediaPolicy,
                                                                 bool allowsOpusExtension, Options options) {
  // The constructor is private, which rules out make_shared. The shared owner is also what makes
  // weak_from_this() work, and every handler installed later depends on that.
  return std::shared_ptr<SessionOrchestrator>(
      new SessionOrchestrator(std::move(profile), std::move(mediaPolicy), allowsOpusExtension, std::move(options)));
}

// Members are initialised in the order the class declares them, and several read earlier ones:
// mediaPolicy_ reads profile_, loop_ reads options_ and ownLoop_, diagnostics_ reads loop_, and
// bitratePolicy_ reads the channel, the logger and the loop's clocks. Reordering the declarations
// would make these read members not yet constructed.
SessionOrchestrator::SessionOrchestrator(core::SessionProfile profile, std::optional<core::MediaPolicy> mediaPolicy,
                                         bool allowsOpusExtension, Options options)
    : logger_(platform::logger("qel.services.orchestrator")),
      profile_(std::move(profile)),
      mediaPolicy_(mediaPolicy ? std::move(*mediaPolicy) : profile_.standardMediaPolicy()),
      allowsOpusExtension_(allowsOpusExtension),
      options_(std::move(options)),
      ownLoop_(options_.runLoop ? nullptr
                                : std::make_unique<platform::SerialQueue>("qel.services.orchestrator", "qel.orchestr")),
      loop_(options_.runLoop ? options_.runLoop : ownLoop_.get()),
      diagnostics_(std::make_shared<core::SessionDiagnostics>(
          options_.videoPipeline.clocks ? *options_.videoPipeline.clocks : loop_->clocks())),
      encoderUpdateChannel_(std::make_shared<core::EncoderUpdateChannel>()),
      // The controller's hold between changes runs on the session's own time.
      bitratePolicy_(mediaPolicy_.bitrateCeilings, *encoderUpdateChannel_, logger_, loop_->clocks()),
      callbacks_(std::make_shared<const Callbacks>()) {
  // The policy is a member: it never outlives `this`.
  bitratePolicy_.setOnBitratePolicyChanged([this](std::int64_t bitrateBps, const std::string& reason) {
    // The callbacks are looked up on each call, so a set installed later by setCallbacks takes
    // effect here without registering again.
    if (const auto callback = currentCallbacks()->onBitratePolicyChanged) callback(bitrateBps, reason);
  });
}

SessionOrchestrator::~SessionOrchestrator() {
  // Whatever still runs of a session must not outlive its controller: the
  // pipelines' handlers hold it weakly and stop delivering, and the tasks
  // end at their next check.
  std::shared_ptr<VideoPipeline> video;
  std::shared_ptr<AudioPipeline> audio;
  {
    const std::lock_guard lock(lifecycleLock_);
    running_ = false;
    // The closure that startVideo gives the pipeline owns the word but not the orchestrator.
    // Clearing the running bit is how it learns of the end; the generation need not move.
    publishRunWordLocked();
    video = std::move(videoPipeline_);
    audio = std::move(audioPipeline_);
    for (auto* task : {&statsTask_, &reconnectTask_, &metadataTask_}) {
      if (*task) (*task)->cancel();
    }
  }
  // Stopped only after lifecycleLock_ is released, because handlers such as
  // handleConfigurationApplied take that lock themselves.
  if (video) video->stop();
  if (audio) audio->stop();
}

void SessionOrchestrator::setCallbacks(Callbacks callbacks) {
  // The new set is built before the lock is taken. A handler that already holds the old set keeps
  // it alive through its shared pointer and finishes with it.
  auto replacement = std::make_shared<const Callbacks>(std::move(callbacks));
  const std::lock_guard lock(callbacksLock_);
  callbacks_ = std::move(replacement);
}

SessionOrchestrator::Callbacks SessionOrchestrator::callbacks() const { return *currentCallbacks(); }

std::shared_ptr<const SessionOrchestrator::Callbacks> SessionOrchestrator::currentCallbacks() const {
  const std::lock_guard lock(callbacksLock_);
  return callbacks_;
}

void SessionOrchestrator::setShouldDropVideoBeforeEncode(std::function<bool()> query) {
  const std::lock_guard lock(lifecycleLock_);
  // The copy kept here is what wireVideoPipeline installs on the pipeline of each later session,
  // so a query set before a start is not lost.
  shouldDropVideoBeforeEncode_ = query;
  if (videoPipeline_) videoPipeline_->setShouldDropBeforeEncode(std::move(query));
}

bool SessionOrchestrator::isRunning() const {
  const std::lock_guard lock(lifecycleLock_);
  return running_;
}

std::uint64_t SessionOrchestrator::generation() const {
  const std::lock_guard lock(lifecycleLock_);
  return generation_;
}

bool SessionOrchestrator::hasStopped() const {
  const std::lock_guard lock(lifecycleLock_);
  return !running_ && generation_ > 0;
}

std::optional<std::uint64_t> SessionOrchestrator::runningGeneration() const {
  const std::lock_guard lock(lifecycleLock_);
  if (!running_) return std::nullopt;
  return generation_;
}

std::shared_ptr<TransportSelector> SessionOrchestrator::transportSelector() const {
  // The caller shares ownership, so the object stays valid after a stop even though the
  // orchestrator has let go of it. The same holds for the two pipeline getters below.
  const std::lock_guard lock(lifecycleLock_);
  return transportSelector_;
}

std::shared_ptr<AudioPipeline> SessionOrchestrator::audioPipeline() const {
  const std::lock_guard lock(lifecycleLock_);
  return audioPipeline_;
}

std::shared_ptr<VideoPipeline> SessionOrchestrator::videoPipeline() const {
  const std::lock_guard lock(lifecycleLock_);
  return videoPipeline_;
}

bool SessionOrchestrator::isCurrentLocked(std::uint64_t generation, const std::function<bool()>& isCancelled) const {
  // The caller's query comes last, so it is not asked once the session is already over.
  return isCurrentLocked(generation) && !(isCancelled && isCancelled());
}

void SessionOrchestrator::publishRunWordLocked() {
  // Call this after both fields have their new values and before the lock is released. The release
  // store pairs with the acquire loads in isCurrent and in startVideo's check.
  runWord_->store(runWordFor(running_, generation_), std::memory_order_release);
}

bool SessionOrchestrator::isCurrent(std::uint64_t generation) const {
  return runWord_->load(std::memory_order_acquire) == runWordFor(true, generation);
}

// Start.

SessionOrchestrator::StartResult SessionOrchestrator::start(std::shared_ptr<core::VideoSource> videoSource,
                                                            std::shared_ptr<core::AudioSource> audioSource,
                                                            const core::VideoEncoderConfig& encoderConfig,
                                                            std::optional<core::AudioEncodingSettings> audioSettings,
                                                            std::function<bool()> isCancelled) {
  return startSession(videoSource, audioSource, encoderConfig, audioSettings, isCancelled);
}

SessionOrchestrator::StartResult SessionOrchestrator::start(std::shared_ptr<core::VideoSource> videoSource,
                                                            std::shared_ptr<core::AudioSource> audioSource,
                                                            std::function<bool()> isCancelled) {
  // Passing no audio settings makes startAudio fall back on defaultAudioSettings().
  return startSession(videoSource, audioSource, core::VideoEncoderConfig::fromProfile(profile_), std::nullopt,
                      isCancelled);
}

SessionOrchestrator::StartResult SessionOrchestrator::startSession(
    const std::shared_ptr<core::VideoSource>& videoSource, const std::shared_ptr<core::AudioSource>& audioSource,
    const core::VideoEncoderConfig& encoderConfig, const std::optional<core::AudioEncodingSettings>& audioSettings,
    const std::function<bool()>& isCancelled) {
  const auto cancelled = [] { return std::unexpected(SessionStartError{SessionStartCancelled{}}); };
  std::uint64_t generation = 0;
  std::shared_ptr<VideoPipeline> pipeline;
  bool stored = false;
  {
    // Steps up to storing the pipeline run without a break in the lock, so
    // no stop can see half a session.
    const std::lock_guard lock(lifecycleLock_);
    // Asked before anything is changed, so a start cancelled this early leaves the generation and
    // all session state as they were.
    if (isCancelled && isCancelled()) return cancelled();
    // A start during a running session reports success, but its sources and configuration are
    // ignored.
    if (running_) return {};
    running_ = true;
    generation = ++generation_;
    publishRunWordLocked();
    // Values observed in the previous session must not be compared with, or published for, the new
    // one.
    lastObservedBitrateBps_.reset();
    preparedHDR_.reset();
    bitratePolicy_.resetForSession(encoderConfig.bitrate, encoderConfig.averageBitrateCap);

    transportSelector_ = std::make_shared<TransportSelector>(profile_.type, profile_.transport);
    // The orchestrator owns the selector, so a strong reference in its handler would form a cycle
    // and keep both alive.
    transportSelector_->onTierChange = [weak = weak_from_this()](core::TransportTier tier) {
      if (const auto self = weak.lock()) self->logger_->info("Transport tier changed to: {}", platform::toWire(tier));
    };

    pipeline = VideoPipeline::create(encoderConfig, diagnostics_, encoderUpdateChannel_, options_.videoPipeline);
    // The handlers are installed before the pipeline is stored or started, so its first frame
    // already finds them.
    wireVideoPipeline(*pipeline, generation);
    // The lock has been held since the generation was set, so only the caller's isCancelled can
    // make this false.
    stored = isCurrentLocked(generation, isCancelled);
    if (stored) videoPipeline_ = pipeline;
  }
  if (!stored) {
    // stop() takes lifecycleLock_ itself, hence the call after the block. The new pipeline was
    // neither stored nor started, so dropping the local pointer is enough for it.
    stop(generation);
    return cancelled();
  }

  // A file playback source has its audio pipeline started before the video pipeline, any other
  // audio source after it. Only one of the two startAudio calls below can run.
  const bool audioFirst = audioSource && isFilePlaybackSource(*audioSource);
  const bool sameObject = isSameObject(videoSource, audioSource);
  if (audioFirst) {
    // A failure returned here means the session was cancelled. An audio pipeline that merely fails
    // to start yields nothing, and the session goes on without sound.
    if (auto failure = startAudio(audioSource, sameObject, audioSettings, generation, isCancelled))
      return std::unexpected(*failure);
  }
  // On failure startVideo has already called stop(generation), which also stops an audio pipeline
  // started above.
  if (auto failure = startVideo(videoSource, pipeline, generation, isCancelled)) return std::unexpected(*failure);
  if (!audioFirst && audioSource) {
    if (auto failure = startAudio(audioSource, sameObject, audioSettings, generation, isCancelled))
      return std::unexpected(*failure);
  }

  {
    std::unique_lock lock(lifecycleLock_);
    if (!isCurrentLocked(generation, isCancelled)) {
      // stop() locks lifecycleLock_ again, so it has to be released first.
      lock.unlock();
      stop(generation);
      return cancelled();
    }
    // Started under the same lock hold as the check above. A stop either came earlier and was seen
    // there, or comes later and finds the tasks to cancel.
    startTasksLocked(generation);
  }
  // Runs after the lock is released, because it calls audioPipeline(), which takes the same lock.
  logSessionStarted(encoderConfig);
  return {};
}

std::optional<SessionStartError> SessionOrchestrator::startVideo(const std::shared_ptr<core::VideoSource>& videoSource,
                                                                 const std::shared_ptr<VideoPipeline>& pipeline,
                                                                 std::uint64_t generation,
                                                                 const std::function<bool()>& isCancelled) {
  // Asked with the pipeline's own locks held: it reads the published word
  // and takes no lock of ours.
  auto stillWanted = [runWord = runWord_, isCancelled, generation] {
    // True tells the pipeline to abandon the start. For generation 3 the expected word is 7; a
    // stop moves the generation to 4 and clears the running bit, leaving 8, so the comparison
    // fails and the start ends.
    return (isCancelled && isCancelled()) || runWord->load(std::memory_order_acquire) != runWordFor(true, generation);
  };
  if (auto started = pipeline->start(videoSource, std::move(stillWanted)); !started) {
    stop(generation);
    // The pipeline's error is passed on as it is, even when it is a cancellation, which is why
    // isCancellation() looks inside it.
    return SessionStartError{started.error()};
  }
  bool current = false;
  {
    // A stop may have arrived just after the pipeline last asked its check, so a successful start
    // still has to be confirmed.
    const std::lock_guard lock(lifecycleLock_);
    current = isCurrentLocked(generation, isCancelled);
  }
  if (current) return std::nullopt;
  // A stop that overtook the start may have stopped this pipeline before it was fully up, so it is
  // stopped again here. The stop(generation) that follows does nothing if the generation has moved
  // on, and otherwise ends a session whose isCancelled turned true.
  pipeline->stop();
  stop(generation);
  return SessionStartError{SessionStartCancelled{}};
}

core::AudioEncodingSettings SessionOrchestrator::defaultAudioSettings() const {
  const auto& audio = profile_.audio;
  core::AudioEncodingSettings settings;
  // The profile's PCM default is not a streamable programme: it is coded as AAC.
  settings.format = audio.defaultCodec == core::AudioCodec::opus ? core::AudioFormat::opus : core::AudioFormat::aac;
  settings.channelLayout = core::audioChannelLayoutForChannelCount(audio.defaultChannels);
  settings.sampleRate = audio.sampleRate;
  settings.bitrate = audio.bitrate;
  settings.quality = 0.8;
  return settings;
}

std::optional<SessionStartError> SessionOrchestrator::startAudio(
    const std::shared_ptr<core::AudioSource>& audioSource, bool sameObjectAsVideo,
    const std::optional<core::AudioEncodingSettings>& audioSettings, std::uint64_t generation,
    const std::function<bool()>& isCancelled) {
  const auto current = [&] {
    const std::lock_guard lock(lifecycleLock_);
    return isCurrentLocked(generation, isCancelled);
  };
  auto pipeline = AudioPipeline::create(audioSettings ? *audioSettings : defaultAudioSettings(), diagnostics_,
                                        allowsOpusExtension_, options_.audioCodecs);
  wireAudioPipeline(*pipeline, generation);

  std::optional<AudioPipelineStartError> failure;
  // Checked before the source is touched, so a session that is already over does not start its
  // audio at all.
  if (!current()) {
    failure = AudioPipelineStartError{AudioPipelineLifecycleError::startCancelled};
  } else if (auto started = pipeline->start(audioSource, sameObjectAsVideo); !started) {
    failure = started.error();
  } else {
    const std::lock_guard lock(lifecycleLock_);
    if (isCurrentLocked(generation, isCancelled)) {
      // Stored only once it runs, and under the same lock hold as the check. A later stop()
      // therefore finds it, and an earlier one keeps it from being stored.
      audioPipeline_ = pipeline;
      return std::nullopt;
    }
    failure = AudioPipelineStartError{AudioPipelineLifecycleError::startCancelled};
  }

  // On every path that reaches this point the pipeline was never stored, so stop() cannot find it
  // and it must be stopped here.
  pipeline->stop();
  // Separates a session that has ended, which fails the start, from an audio fault in a live
  // session, which is only logged and reported.
  if (!current()) {
    stop(generation);
    return SessionStartError{SessionStartCancelled{}};
  }
  logger_->warn("Audio pipeline failed to start; continuing video-only: {}", failure->description());
  if (const auto callback = currentCallbacks()->onAudioStartFailed) callback(*failure);
  return std::nullopt;
}

void SessionOrchestrator::logSessionStarted(const core::VideoEncoderConfig& encoderConfig) {
  const auto audio = audioPipeline();
  const std::int64_t channels = audio ? audio->audioConfig().effectiveChannelCount() : 0;
  logger_->info("Session started: {}, 6 loops spawned ({}, {}ch audio)", platform::toWire(profile_.type),
                encoderConfigurationSummary(encoderConfig), channels);
}

// Handlers. Each holds the orchestrator weakly with the generation of its
// start and does nothing once that session is over.

void SessionOrchestrator::wireVideoPipeline(VideoPipeline& pipeline, std::uint64_t generation) {
  const auto weak = weak_from_this();
  // This snapshot serves frame processing only: managedFrameSettings and processFrame stay fixed
  // for the whole session, and replacing them takes effect at the next start. The handlers below
  // read the callbacks anew on each call.
  const auto callbacks = currentCallbacks();
  // The current session only: a handler of an earlier one resolves to none.
  const auto current = [weak, generation] { return currentSession(weak, generation); };

  installFrameProcessing(pipeline, generation, *callbacks);
  pipeline.setOnSourceFrame([current](const codecs::PixelBufferRef& buffer) {
    const auto self = current();
    if (!self) return;
    if (const auto callback = self->currentCallbacks()->onSourceFrame) callback(buffer);
  });
  pipeline.setOnError([current](const VideoPipelineError& error) {
    const auto self = current();
    if (!self) return;
    // Cleared before the application is told, so an onError handler that sets a bitrate already
    // finds the old record gone.
    self->bitratePolicy_.clearLastScheduledBitrate();
    if (const auto callback = self->currentCallbacks()->onError) callback(error);
  });
  pipeline.setOnConfigurationApplied(
      [current](const core::VideoEncoderConfig& config, const codecs::EncoderOutputObservation& observation) {
        if (const auto self = current()) self->handleConfigurationApplied(config, observation);
      });
  // Reads a field guarded by lifecycleLock_, which startSession holds throughout this call.
  pipeline.setShouldDropBeforeEncode(shouldDropVideoBeforeEncode_);
  pipeline.setOnVideoFrame([current](const core::EncodedFrameData& frame) {
    if (const auto self = current()) self->forwardEncodedFrame(frame);
  });
  pipeline.setOnRawFrame([current](const codecs::PixelBufferRef& buffer) {
    const auto self = current();
    if (!self) return;
    if (const auto callback = self->currentCallbacks()->onPreviewFrame) callback(buffer);
  });
}

void SessionOrchestrator::wireAudioPipeline(AudioPipeline& pipeline, std::uint64_t generation) {
  // Unlike the video wiring this runs without lifecycleLock_, so nothing guarded by that lock may
  // be read here.
  const auto current = [weak = weak_from_this(), generation] { return currentSession(weak, generation); };
  pipeline.setEncodedCallback([current](const core::EncodedAudio& audio) {
    const auto self = current();
    if (!self) return;
    if (const auto callback = self->currentCallbacks()->onEncodedAudio) callback(audio);
  });
  pipeline.setRawCallback([current](std::span<const std::uint8_t> bytes, std::uint64_t timestampUs) {
    const auto self = current();
    if (!self) return;
    if (const auto callback = self->currentCallbacks()->onAudioFrame) callback(bytes, timestampUs);
  });
  pipeline.setMeterCallback([current](const core::CapturedAudioSamples& samples) {
    const auto self = current();
    if (!self) return;
    if (const auto callback = self->currentCallbacks()->onRawAudioSamples) callback(samples);
  });
}

void SessionOrchestrator::installFrameProcessing(VideoPipeline& pipeline, std::uint64_t generation,
                                                 const Callbacks& callbacks) {
  // A frame of a replaced session still goes to its encoder, but its HDR
  // metadata no longer describes the stream: only the session that made
  // the processor stores what it prepared.
  auto store = [weak = weak_from_this(), generation](const StreamerFrameProcessor::HDRPreparation& prepare) {
    const auto self = weak.lock();
    if (!self) return;
    const std::lock_guard lock(self->lifecycleLock_);
    // Comparing the generation alone is enough, since a stop moves it on as well. The preparation
    // receives the previous metadata and its result replaces it, all under lifecycleLock_, so it
    // must not call back into the orchestrator.
    if (self->generation_ == generation) self->preparedHDR_ = prepare(self->preparedHDR_);
  };
  const StreamerFrameProcessor processor({.managedFrameSettings = callbacks.managedFrameSettings,
                                          .processFrame = callbacks.processFrame,
                                          .editorial = profile_.type == core::SessionType::editorial,
                                          .preparedHDR = std::move(store),
                                          .colourProcessor = options_.colourProcessor});
  pipeline.setProcessFrame(processor.encoderClosure());
}

void SessionOrchestrator::handleConfigurationApplied(const core::VideoEncoderConfig& config,
                                                     const codecs::EncoderOutputObservation& observation) {
  ConfigurationConfirmation confirmation;
  std::optional<color::CapturedHDRMetadata> hdr;
  {
    const std::lock_guard lock(lifecycleLock_);
    // Reason, bitrate change and HDR match are all settled under one lock hold, so the callbacks
    // below describe a single state. They are called after the lock is released and may call back
    // in.
    confirmation = confirmAppliedConfiguration(pendingConfigReason_, lastObservedBitrateBps_, config);
    hdr = matchingPreparedHDR(preparedHDR_, config.colorContract());
  }
  // One snapshot serves the whole sequence, so a setCallbacks() halfway through cannot split one
  // change between two sets.
  const auto callbacks = currentCallbacks();
  // The audio block is read only by onMetadataChange, so without that hook an empty one is passed
  // and the pipeline lookup is saved.
  const auto audio = callbacks->onMetadataChange ? currentAudioMetadata() : core::StreamMetadata::AudioMetadata{};
  publishStreamDescription(*callbacks, config, audio, hdr);
  if (callbacks->onEncoderConfigChanged) callbacks->onEncoderConfigChanged(config, confirmation.reason);
  if (confirmation.bitrateChanged && callbacks->onEffectiveBitrateChanged)
    callbacks->onEffectiveBitrateChanged(config.bitrate, std::string(kEncoderRateAppliedReason));
  if (callbacks->onConfigurationApplied) callbacks->onConfigurationApplied(config, observation);
}

void SessionOrchestrator::publishStreamDescription(const Callbacks& callbacks, const core::VideoEncoderConfig& config,
                                                   const core::StreamMetadata::AudioMetadata& audio,
                                                   const std::optional<color::CapturedHDRMetadata>& matchingHDR) const {
  if (callbacks.onMetadataChange) callbacks.onMetadataChange(makeStreamMetadata(config, audio));
  if (callbacks.onStreamMetadataChange)
    callbacks.onStreamMetadataChange(config, streamColorConfig(config, matchingHDR));
}

core::StreamMetadata::AudioMetadata SessionOrchestrator::currentAudioMetadata() const {
  // Without an audio pipeline get() yields null, and the profile's audio defaults are described
  // instead.
  const auto audio = audioPipeline();
  return services::currentAudioMetadata(audio.get(), profile_.audio);
}

// Stop.

void SessionOrchestrator::stop(std::optional<std::uint64_t> expectedGeneration) {
  std::shared_ptr<VideoPipeline> video;
  std::shared_ptr<AudioPipeline> audio;
  std::vector<platform::Task<void>> tasks;
  {
    const std::lock_guard lock(lifecycleLock_);
    // A late cleanup cannot end a newer session: if start 1 was stopped (2) and another start ran
    // (3), stop(1) returns here.
    if (expectedGeneration && *expectedGeneration != generation_) return;
    ++generation_;
    if (!running_) {
      publishRunWordLocked();
      // An idle stop writes no report. A second caller also leaves here while the first may still
      // be stopping the pipelines, so its return does not mean that the teardown is finished.
      return;
    }
    running_ = false;
    publishRunWordLocked();
    pendingConfigReason_.reset();
    preparedHDR_.reset();
    video = std::exchange(videoPipeline_, nullptr);
    // Kept so that waitForStoppedVideoPipelines() can wait for its remaining runs; a wait that
    // succeeds removes it.
    if (video) stoppedVideoPipelines_.push_back(video);
    audio = std::exchange(audioPipeline_, nullptr);
    transportSelector_.reset();
    for (auto* task : {&statsTask_, &reconnectTask_, &metadataTask_}) {
      if (*task) tasks.push_back(std::move(**task));
      // Moving the task out leaves the optional engaged with an empty shell, so it is cleared
      // explicitly.
      task->reset();
    }
  }
  if (video) video->stop();
  if (audio) audio->stop();
  for (const auto& task : tasks) task.cancel();
  // Written after both pipelines have been told to stop. A failed write is only logged, and the
  // session counts as stopped either way.
  if (const auto written = diagnostics_->writeSessionReport()) {
    logger_->info("Session stopped, report written to {}", written->string());
  } else {
    logger_->info("Session stopped, report not written: {}", written.error().message());
  }
}

bool SessionOrchestrator::waitForStoppedVideoPipelines(double timeoutSeconds) {
  using Seconds = std::chrono::duration<double>;
  const auto& clocks = loop_->clocks();
  // One deadline covers all pipelines. With 2 s in total, if the first takes 1.5 s the second gets
  // 0.5 s. The saturating addition keeps a huge timeout from overflowing.
  const auto deadline = platform::saturatingAdd(clocks.monotonicNow(), platform::durationFromSeconds(timeoutSeconds));
  std::vector<std::shared_ptr<VideoPipeline>> stopped;
  {
    const std::lock_guard lock(lifecycleLock_);
    // Waiting on a copy leaves lifecycleLock_ free, so starts and stops are not held up meanwhile.
    stopped = stoppedVideoPipelines_;
  }
  for (const auto& pipeline : stopped) {
    const auto left = std::max(Seconds(deadline - clocks.monotonicNow()).count(), 0.0);
    // Once the time is used up, the remaining pipelines are still asked with 0 s, so finished ones
    // can pass. On a failure nothing is forgotten, and the next call asks about all of them again.
    if (!pipeline->waitForRetiredRuns(left)) return false;
  }
  const std::lock_guard lock(lifecycleLock_);
  // Removes only the pipelines waited for here; one stopped in the meantime stays listed for the
  // next call.
  std::erase_if(stoppedVideoPipelines_, [&](const std::shared_ptr<VideoPipeline>& pipeline) {
    return std::find(stopped.begin(), stopped.end(), pipeline) != stopped.end();
  });
  return true;
}

// Small forwarding operations.

void SessionOrchestrator::requestKeyframe() { encoderUpdateChannel_->send(core::EncoderUpdate::forceKeyframe()); }

std::optional<color::CapturedHDRMetadata> SessionOrchestrator::preparedHDRMetadata(
    const core::VideoColorContract& signal) const {
  const std::lock_guard lock(lifecycleLock_);
  // Metadata prepared for a different signal is withheld, because it would describe the stream
  // wrongly.
  if (preparedHDR_ && preparedHDR_->signal == signal) return preparedHDR_;
  return std::nullopt;
}

void SessionOrchestrator::setAudioDelay(double seconds) {
  const auto audio = audioPipeline();
  if (!audio) {
    // The value is not remembered, so a delay set before the audio pipeline runs has to be set
    // again afterwards. The other audio setters below drop their values likewise, without a log
    // line.
    logger_->debug("setAudioDelay({}s) ignored: audio pipeline not started", seconds);
    return;
  }
  audio->setAudioDelay(seconds);
}

void SessionOrchestrator::setAudioMuted(bool muted) {
  if (const auto audio = audioPipeline()) audio->setMuted(muted);
}

void SessionOrchestrator::setAudioChannelGains(std::span<const float> gains) {
  if (const auto audio = audioPipeline()) audio->setChannelGains(gains);
}

void SessionOrchestrator::setAudioLimiterEnabled(bool enabled) {
  if (const auto audio = audioPipeline()) audio->setLimiterEnabled(enabled);
}

void SessionOrchestrator::setAudioLimiterCeiling(double dB) {
  if (const auto audio = audioPipeline()) audio->setLimiterCeiling(dB);
}

}  // namespace qel::services
