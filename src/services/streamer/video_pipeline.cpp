/*
 * Runs one capture source through an encoder and out to the frame handler, one run at a time.
 * start() leases the source, wires and starts the encoder, starts the source, then launches the
 * send loop and the capture thread; encoded pictures pass through the run's slot to the send loop,
 * which hands them to the handler. retire() cancels a run at once and leaves the slow stopping to
 * the utility queue, which returns the lease when the run's work count reaches zero. stateLock_
 * guards the pipeline's handlers and run lists, the run's condition guards the run's own state.
 */
#include "services/streamer/video_pipeline.hpp"

#include <pthread.h>

#include <cmath>
#include <mutex>
#include <thread>
#include <utility>

#include "codecs/encoder/video_encoder.hpp"
#include "codecs/gpu_frame_processor.hpp"
#include "platform/media/four_char_code.hpp"
#include "platform/runtime/log.hpp"
#include "services/streamer/session_send_diagnostics.hpp"
#include "services/streamer/video_pipeline_run.hpp"
#include "services/streamer/video_source_leases.hpp"

namespace qel::services {

namespace {

using platform::fourCC;

// Linux cuts thread names at 15 bytes.
constexpr const char* kSendThreadName = "qel.video-send";

// How long an encoded picture of a source that keeps every picture waits
// for the sender to take the one before it; past that (a sender gone
// quiet) it goes into the slot as any other would.
constexpr double kKeptPictureWaitSeconds = 2;
// The steps of that wait, so a cancelled run is noticed.
constexpr double kKeptPictureWaitStepSeconds = 0.01;

// The address of the source object is the lease key, so two shared pointers to one source count as
// the same source.
const void* identityOf(const core::VideoSource& source) { return &source; }

// Whole microseconds of a presentation time; 0 unless positive, finite and
// representable.
std::uint64_t microsecondsOf(platform::MediaTime time) {
  // 2^64 microseconds is about 18446744073709.55 seconds. Converting a double beyond the integer's
  // range is undefined, so larger times give 0 instead. A time of 1.5 s gives 1500000, and
  // fractions of a microsecond are cut off.
  constexpr double kLimitSeconds = 18446744073709.55;
  const double seconds = time.seconds();
  if (!std::isfinite(seconds) || !(seconds > 0) || !(seconds < kLimitSeconds)) return 0;
  return static_cast<std::uint64_t>(std::trunc(seconds * 1'000'000.0));
}

bool isRGB(platform::FourCharCode code) {
  return code == fourCC("BGRA") || code == fourCC("l10r") || code == fourCC("RGhA");
}

}  // namespace

// One queue for the whole process, made on first use. The cleanup of every pipeline's retired runs
// goes through it in turn, so a slow stop in one delays the others.
platform::SerialQueue& videoPipelineUtilityQueue() {
  static platform::SerialQueue queue("qel.pipeline.video.utility", "qel.video.util");
  return queue;
}

std::string describe(const VideoPipelineError& error) {
  return std::visit(
      [](const auto& cause) -> std::string {
        using Cause = std::decay_t<decltype(cause)>;
        // A processing error carries its text as a field; the other causes build theirs in
        // description().
        if constexpr (std::is_same_v<Cause, codecs::FrameProcessingError>) {
          return cause.message;
        } else {
          return cause.description();
        }
      },
      error);
}

std::string VideoPipelineStartError::description() const {
  return std::visit(
      [](const auto& error) -> std::string {
        using Cause = std::decay_t<decltype(error)>;
        if constexpr (std::is_same_v<Cause, VideoPipelineCancelled>) {
          return "Video pipeline startup was cancelled.";
        } else {
          return error.description();
        }
      },
      cause);
}

std::shared_ptr<VideoPipeline> VideoPipeline::create(const core::VideoEncoderConfig& config,
                                                     std::shared_ptr<core::SessionDiagnostics> diagnostics,
                                                     std::shared_ptr<core::EncoderUpdateChannel> encoderUpdateChannel,
                                                     Options options) {
  // start() and retire() hand out weak_from_this(), which works only while a shared_ptr owns the
  // pipeline.
  return std::shared_ptr<VideoPipeline>(
      new VideoPipeline(config, std::move(diagnostics), std::move(encoderUpdateChannel), std::move(options)));
}

namespace {

VideoPipeline::EncoderFactory realEncoderFactory(std::shared_ptr<core::SessionDiagnostics> diagnostics) {
  // The encoder's drop callback holds the diagnostics itself, so it stays valid even if the
  // encoder outlives the pipeline.
  return [diagnostics = std::move(diagnostics)](const core::VideoEncoderConfig& config) {
    return std::make_shared<codecs::VideoEncoder>(config, [diagnostics] { diagnostics->recordEncodeDrop(); });
  };
}

}  // namespace

// The default encoder factory copies the diagnostics parameter and diagnostics_ moves from it, so
// encoderFactory_ must be initialised first. The order of declaration in the class decides that,
// not the order written here.
VideoPipeline::VideoPipeline(const core::VideoEncoderConfig& config,
                             std::shared_ptr<core::SessionDiagnostics> diagnostics,
                             std::shared_ptr<core::EncoderUpdateChannel> encoderUpdateChannel, Options options)
    : policy_(options.recoveryPolicy),
      encoderFactory_(options.encoderFactory ? std::move(options.encoderFactory) : realEncoderFactory(diagnostics)),
      clocks_(options.clocks ? *options.clocks : platform::SystemClocks::instance()),
      logger_(platform::logger("qel.pipeline.video")),
      diagnostics_(std::move(diagnostics)),
      encoderUpdateChannel_(std::move(encoderUpdateChannel)),
      encoderConfig_(config) {}

VideoPipeline::~VideoPipeline() = default;

// Takes the run's lock itself, so code that already holds it reads run.cancelled directly, as
// start() and retire() do.
bool VideoPipeline::isCancelled(Run& run) const {
  const std::lock_guard lock(run.condition);
  return run.cancelled;
}

// Locks are released around the slow steps, so a stop() can retire the run between any two of
// them; each step is therefore followed by a fresh check. The isCancelled callback is called with
// stateLock_ or the run's lock held, so it must be quick and must not wait for a thread that needs
// either.
std::expected<void, VideoPipelineStartError> VideoPipeline::start(std::shared_ptr<core::VideoSource> source,
                                                                  std::function<bool()> isCancelled) {
  const auto callerCancelled = [&] { return isCancelled && isCancelled(); };
  const auto cancelledError = [] { return std::unexpected(VideoPipelineStartError{VideoPipelineCancelled{}}); };

  std::shared_ptr<Run> run;
  core::VideoEncoderConfig config;
  {
    std::unique_lock state(stateLock_);
    if (callerCancelled()) return cancelledError();
    // With a run already in place the call succeeds without touching it, and the source passed in
    // is ignored.
    if (run_) return {};
    for (const auto& retiring : retiring_) {
      if (retiring->source == source) {
        return std::unexpected(
            VideoPipelineStartError{codecs::VTSessionError::invalidConfiguration("capture source is still stopping")});
      }
    }
    // The lease also covers runs of other pipelines, which the retiring_ check above cannot see.
    // It is given back in releaseRetiredRun(), so from here on each failure has to go through
    // retire() or the source stays blocked.
    if (!VideoSourceLeases::shared().insert(identityOf(*source))) {
      return std::unexpected(VideoPipelineStartError{
          codecs::VTSessionError::invalidConfiguration("capture source is still owned by another run")});
    }
    // Whatever was asked of an earlier run's encoder does not apply to this one.
    encoderUpdateChannel_->drain([](const core::EncoderUpdate&) {});
    config = encoderConfig_;
    run = std::make_shared<Run>(source, config);
    // Entered before the run becomes visible through run_. A stop() on another thread can then
    // retire the run, but its source lease is not returned while start() is still using the
    // source.
    run->work.enter();
    run_ = run;
  }
  // The start's own share of the run's work, on every way out.
  struct LeaveOnExit {
    VideoRunWork& work;
    ~LeaveOnExit() { work.leave(); }
  } leaveOnExit{run->work};

  // Under the run's condition: the run was retired or the caller gave up.
  const auto abandoned = [&] {
    const std::lock_guard lock(run->condition);
    return run->cancelled || callerCancelled();
  };

  // Made outside both locks, so a slow factory does not hold up stop() or the setters.
  auto encoder = encoderFactory_(config);
  {
    std::unique_lock lock(run->condition);
    if (run->cancelled || callerCancelled()) {
      // retire() takes this same lock, so it has to be released first.
      lock.unlock();
      // run->encoder is not set yet, so retire() cannot find this encoder and it has to be
      // invalidated here. If stop() already retired the run, the retire() below returns at once.
      encoder->invalidate();
      retire(run);
      return cancelledError();
    }
    run->encoder = encoder;
  }

  // The callbacks are in place before the encoder starts, so its first output or error is not
  // lost.
  wireEncoder(encoder, run, config);
  if (auto started = encoder->start(); !started) {
    retire(run);
    return std::unexpected(VideoPipelineStartError{started.error()});
  }
  if (abandoned()) {
    // The cleanup queued by a concurrent stop() may have invalidated the encoder before start()
    // ran on it, so it is invalidated once more now that it has started.
    encoder->invalidate();
    retire(run);
    return cancelledError();
  }

  if (auto started = source->start(); !started) {
    retire(run);
    return std::unexpected(VideoPipelineStartError{started.error()});
  }
  if (abandoned()) {
    // For the same reason the source is stopped again: a queued stop may have come before its
    // start, which would leave it capturing with no run to end it.
    source->stop();
    encoder->invalidate();
    retire(run);
    return cancelledError();
  }

  auto sendLoop = std::make_shared<transport::SendLoop>(
      run->slot, std::make_shared<SessionSendDiagnostics>(diagnostics_), kSendThreadName, clocks_);
  // The run holds the send loop, so a strong reference to the run in this callback would keep both
  // alive for good.
  sendLoop->setSendFrame(
      [weakSelf = weak_from_this(), weakRun = std::weak_ptr<Run>(run)](core::EncodedFrameData frame) {
        const auto self = weakSelf.lock();
        const auto liveRun = weakRun.lock();
        if (self && liveRun) self->forwardSentFrame(*liveRun, frame);
      });

  {
    // The send loop is stored and both threads are started in one locked section. A concurrent
    // retire() comes either before it, and nothing is launched, or after it, and finds the send
    // loop to stop.
    std::unique_lock lock(run->condition);
    if (run->cancelled || callerCancelled()) {
      lock.unlock();
      source->stop();
      encoder->invalidate();
      retire(run);
      return cancelledError();
    }
    run->sendLoop = sendLoop;
    // This share is for the capture thread. It is taken before start() gives up its own, so the
    // count does not touch zero in between.
    run->work.enter();
    run->captureThreadStarted = true;
    sendLoop->start();
    // The thread is detached and never joined; waiting for a run goes through its work count. It
    // holds the run strongly but the pipeline weakly, so it does not keep the pipeline alive.
    std::thread(captureThreadMain, run, weak_from_this()).detach();
  }
  logger_->debug("Capture thread qel.capture-encode and send thread {} started (user-interactive)", kSendThreadName);
  logger_->info("Video pipeline started on {}: {}x{} @ {} fps", source->name(), config.width, config.height,
                config.frameRate);
  return {};
}

void VideoPipeline::stop() {
  std::shared_ptr<Run> run;
  {
    const std::lock_guard state(stateLock_);
    run = run_;
  }
  // Called after stateLock_ is released, because retire() takes that lock itself. The source and
  // encoder may still be stopping when stop() returns; waitForRetiredRuns() waits for them.
  if (run) retire(run);
}

void VideoPipeline::retire(const std::shared_ptr<Run>& run) {
  std::shared_ptr<Encoding> encoder;
  std::shared_ptr<Encoding> fallback;
  std::shared_ptr<transport::SendLoop> sendLoop;
  {
    const std::lock_guard lock(run->condition);
    // The first caller does the work and later ones return here, so a failed start and a stop()
    // can both retire the same run without queuing its cleanup twice.
    if (run->cancelled) return;
    run->cancelled = true;
    run->pendingConfig.reset();
    // Wakes threads waiting on the run so they see the cancellation now.
    run->changed.notify_all();
    encoder = run->encoder;
    // Taken out of the run, so from here on this cleanup alone is responsible for invalidating the
    // fallback encoder.
    if (run->fallback) fallback = std::exchange(run->fallback, std::nullopt)->encoder;
    sendLoop = run->sendLoop;
  }
  {
    const std::lock_guard state(stateLock_);
    if (run_ == run) run_.reset();
    // Done in the same locked section that clears run_, so a start() with this source finds the
    // run either current or retiring, with no gap between.
    retiring_.push_back(run);
  }
  if (sendLoop) sendLoop->stop();
  run->slot->clear();
  // Keeps the count above zero until finishRetiredRun() has stopped everything; without it the run
  // could look finished while its cleanup is still queued.
  run->work.enter();
  videoPipelineUtilityQueue().post(
      [weakSelf = weak_from_this(), run, encoder, fallback] { finishRetiredRun(weakSelf, run, encoder, fallback); });
}

void VideoPipeline::finishRetiredRun(const std::weak_ptr<VideoPipeline>& pipeline, const std::shared_ptr<Run>& run,
                                     const std::shared_ptr<Encoding>& encoder,
                                     const std::shared_ptr<Encoding>& fallback) {
  // The source stops first, so new pictures cease before the encoders that take them are
  // invalidated.
  run->source->stop();
  if (encoder) encoder->invalidate();
  if (fallback) fallback->invalidate();
  std::shared_ptr<transport::SendLoop> sendLoop;
  {
    const std::lock_guard lock(run->condition);
    sendLoop = run->sendLoop;
  }
  // Waited for before the cleanup's share is left, so the lease is not returned until this wait is
  // over.
  if (sendLoop) sendLoop->waitForQuiescence(std::nullopt);
  run->work.leave();
  // The last share may be left on any thread, so the release is posted back to the utility queue.
  // The callback holds the run, which keeps the source alive until its lease is gone.
  run->work.notifyWhenEmpty(
      [pipeline, run] { videoPipelineUtilityQueue().post([pipeline, run] { releaseRetiredRun(pipeline, run); }); });
}

void VideoPipeline::releaseRetiredRun(const std::weak_ptr<VideoPipeline>& pipeline, const std::shared_ptr<Run>& run) {
  // Happens even when the pipeline is already destroyed, since the lease outlives it. The run
  // still holds the source here, so no new source can take the same address while the old lease
  // stands.
  VideoSourceLeases::shared().remove(identityOf(*run->source));
  const auto self = pipeline.lock();
  if (!self) return;
  const std::lock_guard state(self->stateLock_);
  std::erase(self->retiring_, run);
}

bool VideoPipeline::waitForRetiredRuns(double timeoutSeconds) {
  std::vector<std::shared_ptr<Run>> retiring;
  {
    const std::lock_guard state(stateLock_);
    // Works on a copy, so runs retired after this point are not waited for, and finished runs can
    // be erased from retiring_ meanwhile.
    retiring = retiring_;
  }
  // One deadline is shared by all runs: with 2 s given, if the first run takes 1.5 s the next has
  // 0.5 s left. NaN counts as 0.
  const auto deadline =
      VideoRunWork::Clock::now() + std::chrono::duration_cast<VideoRunWork::Clock::duration>(
                                       platform::durationFromSeconds(std::isnan(timeoutSeconds) ? 0 : timeoutSeconds));
  for (const auto& run : retiring) {
    if (!run->work.waitUntilEmpty(deadline)) return false;
  }
  return true;
}

void VideoPipeline::wireEncoder(const std::shared_ptr<Encoding>& encoder, const std::shared_ptr<Run>& run,
                                const core::VideoEncoderConfig& config) {
  // The encoder keeps these callbacks while the run keeps the encoder, so strong references here
  // would form a cycle. Each callback locks what it needs and does nothing useful once the run or
  // pipeline is gone. The encoder is passed along so that handlers can tell which of a run's
  // encoders is reporting.
  const std::weak_ptr<VideoPipeline> weakSelf = weak_from_this();
  const std::weak_ptr<Run> weakRun = run;
  const std::weak_ptr<Encoding> weakEncoder = encoder;

  // Matrix and size are copied from the configuration given at wiring time; a later change to
  // encoderConfig_ does not reach this converter.
  encoder->setPixelFormatConverter([matrix = config.matrixCoefficients, width = config.width, height = config.height](
                                       const codecs::PixelBufferRef& buffer, platform::FourCharCode sourceFormat,
                                       platform::FourCharCode targetFormat) -> codecs::PixelBufferRef {
    auto& processor = codecs::GpuFrameProcessor::shared();
    // RGB input needs a matrix to become YUV and is given the encoder's size as well; other
    // formats need just the target format.
    if (isRGB(sourceFormat)) {
      return processor.convertRGB(buffer, targetFormat, matrix, static_cast<int>(width), static_cast<int>(height));
    }
    return processor.convert(buffer, targetFormat);
  });
  encoder->setProcessFrame([weakSelf, weakRun](const codecs::PixelBufferRef& buffer, const core::VideoEncoderConfig& k)
                               -> std::expected<codecs::PixelBufferRef, codecs::FrameProcessingError> {
    const auto self = weakSelf.lock();
    const auto liveRun = weakRun.lock();
    // An error rather than the untouched buffer, so a picture of a cancelled run does not continue
    // as if it had been processed.
    if (!self || !liveRun || self->isCancelled(*liveRun)) {
      return std::unexpected(codecs::FrameProcessingError{"The video run was cancelled."});
    }
    codecs::FrameProcessor process;
    {
      const std::lock_guard state(self->stateLock_);
      process = self->processFrame_;
    }
    // With no processor set the encoder gets the same buffer back, without a copy.
    if (!process) return buffer;
    return process(buffer, k);
  });
  encoder->setOnProcessedFrame([weakSelf, weakRun](const codecs::PixelBufferRef& buffer) {
    const auto self = weakSelf.lock();
    const auto liveRun = weakRun.lock();
    if (self && liveRun) self->handleProcessedFrame(liveRun, buffer);
  });
  encoder->setOnTimedAnnexBFrame([weakSelf, weakRun, weakEncoder](const codecs::AnnexBBytes& bytes, bool keyframe,
                                                                  platform::MediaTime time, std::uint64_t encodeUs) {
    const auto self = weakSelf.lock();
    const auto liveRun = weakRun.lock();
    const auto reporter = weakEncoder.lock();
    if (self && liveRun && reporter) self->handleEncodedFrame(*liveRun, reporter, bytes, keyframe, time, encodeUs);
  });
  encoder->setOnConfigurationApplied([weakSelf, weakRun, weakEncoder](const core::VideoEncoderConfig& k,
                                                                      const codecs::EncoderOutputObservation& seen) {
    const auto self = weakSelf.lock();
    const auto liveRun = weakRun.lock();
    const auto reporter = weakEncoder.lock();
    if (self && liveRun && reporter) self->handleConfigurationApplied(liveRun, reporter, k, seen);
  });
  encoder->setOnError([weakSelf, weakRun, weakEncoder](const codecs::VideoEncoderError& error) {
    const auto self = weakSelf.lock();
    const auto liveRun = weakRun.lock();
    const auto reporter = weakEncoder.lock();
    if (self && liveRun && reporter) self->handleEncoderError(liveRun, reporter, error);
  });
  encoder->setOnEncodedLoss([weakSelf, weakRun, weakEncoder] {
    const auto self = weakSelf.lock();
    const auto liveRun = weakRun.lock();
    const auto reporter = weakEncoder.lock();
    if (self && liveRun && reporter) self->handleEncodedLoss(*liveRun, reporter);
  });
}

void VideoPipeline::handleEncodedFrame(Run& run, const std::shared_ptr<Encoding>& encoder,
                                       const codecs::AnnexBBytes& bytes, bool keyframe,
                                       platform::MediaTime presentationTime, std::uint64_t encodeUs) {
  {
    const std::lock_guard lock(run.condition);
    // Output of an encoder that is not the run's current one is dropped, so pictures from two
    // encoders do not mix in one stream.
    if (run.cancelled || run.encoder != encoder) return;
    run.unblockRecovery(encoder);
  }
  core::EncodedFrameData frame;
  if (bytes) frame.data = *bytes;
  frame.isKeyframe = keyframe;
  // The source's time travels in timestampUs alone; this field is always zero here.
  frame.presentationTime = platform::MediaTime::zero();
  frame.timestampUs = microsecondsOf(presentationTime);
  // The wait adds up its steps rather than measuring time: 2 s in steps of 0.01 s is about 200
  // tries. It blocks the thread the encoder reports on, and ends early when the slot empties or
  // the run is cancelled.
  if (run.keepsEveryPicture) {
    // The sender is still busy with an earlier picture (the stream's first,
    // say): wait for it rather than overwrite this one.
    for (double waited = 0; waited < kKeptPictureWaitSeconds && !isCancelled(run) &&
                            !run.slot->waitUntilEmpty(kKeptPictureWaitStepSeconds);
         waited += kKeptPictureWaitStepSeconds) {}
  }
  // Counted before the slot hands the picture on, so no reader ever sees more
  // pictures sent than encoded.
  diagnostics_->recordEncode(encodeUs, frame.data.size(), keyframe);
  const auto written = run.slot->write(std::move(frame), keyframe);
  // Either result means one picture was lost, so one drop is counted even if both are set.
  if (written.overwroteExisting || written.protectedKeyframeDrop) diagnostics_->recordSlotDrop();
  // Later pictures may refer to the refused one and could not be decoded without it, so the
  // encoder is asked for a fresh keyframe.
  if (!written.accepted) encoder->requestKeyframe();
}

void VideoPipeline::forwardSentFrame(Run& run, const core::EncodedFrameData& frame) {
  // A picture the send loop took before the run was retired can still arrive here; it is not
  // handed on.
  if (isCancelled(run)) return;
  VideoFrameHandler handler;
  {
    const std::lock_guard state(stateLock_);
    handler = onVideoFrame_;
  }
  // Called on a copy with no lock held, so the handler may call the setters or stop() without
  // deadlocking.
  if (handler) handler(frame);
}

void VideoPipeline::handleProcessedFrame(const std::shared_ptr<Run>& run, const codecs::PixelBufferRef& buffer) {
  {
    const std::lock_guard lock(run->condition);
    // At most one preview per run is waiting or being shown, and buffers that arrive meanwhile are
    // skipped. A slow preview handler thus lowers the preview rate instead of piling up picture
    // buffers.
    if (run->cancelled || run->previewPending) return;
    run->previewPending = true;
    // Entered while the run is known to be live, so its cleanup does not count as complete until
    // the posted preview has finished.
    run->work.enter();
  }
  previewQueue_.post([weakSelf = weak_from_this(), run, buffer] {
    const auto self = weakSelf.lock();
    if (self && !self->isCancelled(*run)) {
      PixelBufferHandler handler;
      {
        const std::lock_guard state(self->stateLock_);
        handler = self->onRawFrame_;
      }
      if (handler) handler(buffer);
    }
    {
      const std::lock_guard lock(run->condition);
      // Cleared on every path, even when no handler was called; otherwise the run would show no
      // further preview.
      run->previewPending = false;
    }
    run->work.leave();
  });
}

// The handler runs on the reporting thread without stateLock_, so it may call stop() in response
// to the error.
void VideoPipeline::reportError(const VideoPipelineError& error) {
  ErrorHandler handler;
  {
    const std::lock_guard state(stateLock_);
    handler = onError_;
  }
  if (handler) handler(error);
}

// The configuration the next start() will use; observedConfiguration() tells what the current run
// has recorded instead.
core::VideoEncoderConfig VideoPipeline::encoderConfig() const {
  const std::lock_guard state(stateLock_);
  return encoderConfig_;
}

std::optional<core::VideoEncoderConfig> VideoPipeline::observedConfiguration() const {
  std::shared_ptr<Run> run;
  {
    // The two locks are taken one after the other, not nested. The copied pointer keeps the run
    // valid if it is retired in between, in which case its last recorded configuration is still
    // returned.
    const std::lock_guard state(stateLock_);
    run = run_;
  }
  if (!run) return std::nullopt;
  const std::lock_guard lock(run->condition);
  return run->observedConfig;
}

std::size_t VideoPipeline::retiringRunCount() const {
  const std::lock_guard state(stateLock_);
  // A run counts from retire() until releaseRetiredRun() erases it, so this can stay above zero
  // for a while after stop().
  return retiring_.size();
}

// Takes effect from the next picture. A call that already copied the old handler may still be
// running when this returns, so what that handler uses must outlive it. An empty handler discards
// the pictures.
void VideoPipeline::setOnVideoFrame(VideoFrameHandler handler) {
  const std::lock_guard state(stateLock_);
  onVideoFrame_ = std::move(handler);
}

void VideoPipeline::setOnSourceFrame(PixelBufferHandler handler) {
  const std::lock_guard state(stateLock_);
  onSourceFrame_ = std::move(handler);
}

// Looked up when the posted preview runs, so a preview already queued goes to the new handler.
void VideoPipeline::setOnRawFrame(PixelBufferHandler handler) {
  const std::lock_guard state(stateLock_);
  onRawFrame_ = std::move(handler);
}

// May change during a run: the encoder's callback reads it anew for each picture, and an empty one
// lets pictures through unprocessed.
void VideoPipeline::setProcessFrame(codecs::FrameProcessor handler) {
  const std::lock_guard state(stateLock_);
  processFrame_ = std::move(handler);
}

void VideoPipeline::setOnConfigurationApplied(ConfigurationAppliedHandler handler) {
  const std::lock_guard state(stateLock_);
  onConfigurationApplied_ = std::move(handler);
}

// Errors reported while no handler is set are dropped, not kept for a later one, so set it before
// start().
void VideoPipeline::setOnError(ErrorHandler handler) {
  const std::lock_guard state(stateLock_);
  onError_ = std::move(handler);
}

void VideoPipeline::setShouldDropBeforeEncode(DropQuery query) {
  const std::lock_guard state(stateLock_);
  shouldDropBeforeEncode_ = std::move(query);
}

}  // namespace qel::services
