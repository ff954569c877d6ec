/*
 * Turns pictures into Annex B frames through a compression session and holds output back until a
 * keyframe's SPS matches the configuration. start() or reconfigure() builds the session; encode()
 * registers a submission, fits the picture to the session and hands it over; the session answers
 * through outputTrampoline(), which leads to the check and the delivery. operationLock_ serialises
 * the calls that use or replace the session, while stateLock_ guards the fields shared with the
 * output callback. Handlers are called with stateLock_ released, and where both locks are needed
 * operationLock_ is taken first.
 */
#include "codecs/encoder/video_encoder.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "codecs/annex_b_assembly.hpp"
#include "codecs/encoder/vt_property_set.hpp"
#include "codecs/encoder/vt_session_manager.hpp"
#include "codecs/gpu_frame_processor.hpp"
#include "codecs/nalu_parser.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/runtime/log.hpp"

namespace qel::codecs {
namespace {

using core::VideoEncoderConfig;
using Clock = platform::MonotonicClock;

constexpr std::string_view kBoundsText = "geometry, cadence and rate limits must be positive and bounded";
constexpr std::string_view kHDRText =
    "PQ/HLG delivery requires HEVC 10-bit; enable an explicit HDR-to-SDR transform for 8-bit/H.264 viewers";
constexpr std::string_view kGamma24Text = "gamma2.4 has no exact supported encoder VUI; choose BT.709 explicitly";
constexpr std::string_view kTupleText = "unsupported codec/chroma/depth tuple";
constexpr std::string_view kConversionText = "frame conversion did not produce the requested geometry/pixel format";

// The encoder whose output callback runs on this thread, so that an
// invalidation from inside one of its closures does not wait for the very
// callback it runs in.
thread_local const VideoEncoder* tDeliveringEncoder = nullptr;

// Thins out repeated log lines: with firstFrames at 10, frame 9 is logged, frame 10 is not, and
// frame 300 is again.
bool sampledFailure(std::uint64_t frame, std::uint64_t firstFrames) { return frame < firstFrames || frame % 300 == 0; }

std::uint64_t elapsedMicroseconds(Clock::time_point since, Clock::time_point now) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - since).count();
  // A negative difference becomes 0; cast to unsigned it would turn into a huge latency.
  return elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
}

// An unset handler is skipped, so callers need not test for one.
template <class Handler, class... Args>
void call(const Handler& handler, Args&&... args) {
  if (handler) handler(std::forward<Args>(args)...);
}

}  // namespace

// Clock and session factory can be supplied from outside; without them the system clocks and
// VTSessionManager are used. No session exists until start() or reconfigure() succeeds.
VideoEncoder::VideoEncoder(VideoEncoderConfig config, std::function<void()> onFrameDropped, Dependencies dependencies)
    : clocks_(dependencies.clocks ? *dependencies.clocks : platform::SystemClocks::instance()),
      makeSession_(dependencies.makeSession ? std::move(dependencies.makeSession) : SessionFactory(
                                                                                       [](auto... arguments) {
                                                                                         return VTSessionManager::
                                                                                             createSession(
                                                                                                 arguments...);
                                                                                       })),
      onFrameDropped_(std::move(onFrameDropped)),
      logger_(platform::logger("qel.codecs.encoder")),
      config_(std::move(config)) {
  resetStatistics();
}

// The session holds a raw pointer to this object for its callbacks, so it has to end before the
// members go away.
VideoEncoder::~VideoEncoder() { invalidate(); }

// ---- Configuration -------------------------------------------------------------------

std::expected<void, VTSessionError> VideoEncoder::validateConfiguration(const VideoEncoderConfig& config) {
  // Checks run in order and the first failure supplies the message.
  const auto fail = [](std::string_view text) { return std::unexpected(VTSessionError::invalidConfiguration(std::string(text))); };
  // The upper limit on width and height also makes the narrowing to 32 bits in makeSession()
  // lossless. The finite test is needed because the range comparisons alone are meant for ordinary
  // numbers.
  const bool bounded = config.width >= 1 && config.width <= 16384 && config.height >= 1 && config.height <= 16384 &&
                       std::isfinite(config.frameRate) && config.frameRate > 0 && config.frameRate <= 1000 &&
                       config.bitrate > 0 && config.maxPendingFrames > 0 && config.keyframeInterval > 0;
  if (!bounded) return fail(kBoundsText);
  const bool hdr = config.transferFunction == core::VTTransferFunction::pq ||
                   config.transferFunction == core::VTTransferFunction::hlg;
  if (hdr && (config.codec != core::VideoCodec::hevc || config.bitDepth != core::BitDepth::bit10)) {
    return fail(kHDRText);
  }
  if (config.transferFunction == core::VTTransferFunction::gamma24) return fail(kGamma24Text);
  // Codec, chroma and depth have to match within one row; values found in separate rows do not add
  // up to a supported format.
  const bool supported = std::ranges::any_of(supportedFormats, [&](const SupportedFormat& format) {
    return format.codec == config.codec && format.chroma == config.chromaSubsampling &&
           format.bitDepth == config.bitDepth;
  });
  if (!supported) return fail(kTupleText);
  return {};
}

platform::FourCharCode VideoEncoder::codecType(const VideoEncoderConfig& config) {
  return config.codec == core::VideoCodec::hevc ? platform::fourCC("hvc1") : platform::fourCC("avc1");
}

platform::FourCharCode VideoEncoder::inputPixelFormat(const VideoEncoderConfig& config) {
  return config.pixelFormat();
}

VideoEncoderConfig VideoEncoder::config() const {
  std::lock_guard state(stateLock_);
  return config_;
}

// Changes the limit without touching the session; the next capacity check picks it up. A limit of
// 0 still leaves room for one frame, because frameCapacity() never goes below the delay allowance
// plus one.
void VideoEncoder::setMaxPendingFrames(std::int64_t maxPendingFrames) {
  std::lock_guard state(stateLock_);
  config_.maxPendingFrames = maxPendingFrames;
}

EncoderStatistics VideoEncoder::statistics() const {
  std::lock_guard state(stateLock_);
  return stats_;
}

bool VideoEncoder::isEncoding() const {
  std::lock_guard state(stateLock_);
  return isEncoding_;
}

// A snapshot that may be outdated when the caller acts on it, which is why encode() tests the
// capacity again under its own lock.
bool VideoEncoder::hasRoomForFrame() const {
  std::lock_guard state(stateLock_);
  return pendingFrames_ < frameCapacity();
}

double VideoEncoder::stallDuration() const {
  std::lock_guard state(stateLock_);
  // No running stall clock means output is keeping up.
  if (!stallStart_) return 0;
  return std::chrono::duration<double>(clocks_.monotonicNow() - *stallStart_).count();
}

// ---- Closures ------------------------------------------------------------------------

#define QEL_ENCODER_CLOSURE(Type, getter, setter, field) \
  Type VideoEncoder::getter() const {                    \
    std::lock_guard state(stateLock_);                   \
    return field;                                        \
  }                                                      \
  void VideoEncoder::setter(Type value) {                \
    std::lock_guard state(stateLock_);                   \
    field = std::move(value);                            \
  }
// The getters hand out copies made under the lock, so a handler can be called with the lock
// released and be replaced meanwhile without disturbing the running call.
QEL_ENCODER_CLOSURE(EncoderErrorHandler, onError, setOnError, onError_)
QEL_ENCODER_CLOSURE(EncodedLossHandler, onEncodedLoss, setOnEncodedLoss, onEncodedLoss_)
QEL_ENCODER_CLOSURE(ConfigurationAppliedHandler, onConfigurationApplied, setOnConfigurationApplied,
                    onConfigurationApplied_)
QEL_ENCODER_CLOSURE(FrameProcessor, processFrame, setProcessFrame, processFrame_)
QEL_ENCODER_CLOSURE(ProcessedFrameHandler, onProcessedFrame, setOnProcessedFrame, onProcessedFrame_)
QEL_ENCODER_CLOSURE(AnnexBFrameHandler, onAnnexBFrame, setOnAnnexBFrame, onAnnexBFrame_)
QEL_ENCODER_CLOSURE(TimedAnnexBFrameHandler, onTimedAnnexBFrame, setOnTimedAnnexBFrame, onTimedAnnexBFrame_)
QEL_ENCODER_CLOSURE(PixelFormatConverter, pixelFormatConverter, setPixelFormatConverter, pixelFormatConverter_)
#undef QEL_ENCODER_CLOSURE

void VideoEncoder::reportError(const VideoEncoderError& error) { call(onError(), error); }

// ---- Run control ---------------------------------------------------------------------

std::expected<VideoEncoder::BuiltSession, VTSessionError> VideoEncoder::makeSession(const VideoEncoderConfig& config) {
  // Rejects a bad configuration before any session is created, so the casts and codec choices
  // below start from checked values.
  if (auto valid = validateConfiguration(config); !valid) return std::unexpected(valid.error());
  // The raw `this` comes back as refCon in outputTrampoline(), so the encoder has to outlive the
  // session's callbacks.
  auto created = makeSession_(static_cast<std::int32_t>(config.width), static_cast<std::int32_t>(config.height),
                              codecType(config), inputPixelFormat(config), true, &VideoEncoder::outputTrampoline,
                              this);
  if (!created) return std::unexpected(created.error());
  auto session = std::move(*created);
  const std::int64_t requestedDelay = VTPropertySet::requestedMaxFrameDelay(config);
  // Properties go first, then preparation, then the frame delay; the first failure skips the rest
  // and becomes the result.
  auto configured = [&]() -> std::expected<void, VTSessionError> {
    if (auto applied = VTPropertySet::apply(config, *session); !applied) return applied;
    if (auto prepared = VTSessionManager::prepare(*session); !prepared) return prepared;
    const bool h264444 =
        config.codec == core::VideoCodec::h264 && config.chromaSubsampling == core::ChromaSubsampling::yuv444;
    // The delay is not set for H.264 4:4:4, though the requested value is still passed to the
    // session info below.
    if (!h264444) return VTPropertySet::setMaxFrameDelay(requestedDelay, *session);
    return {};
  }();
  if (!configured) {
    // A session that could not be configured is ended here, since no caller will ever see it.
    session->invalidate();
    return std::unexpected(configured.error());
  }
  // Read after configuration, so that the report reflects the settings just applied. Its effective
  // frame delay later drives capacity and stall detection.
  auto info = VTEncoderSessionInfo::read(*session, requestedDelay);
  return BuiltSession{std::move(session), std::move(info)};
}

// Call without stateLock_: waiting for outstanding frames lets their callbacks run, and those take
// stateLock_, so holding it here would deadlock.
void VideoEncoder::endSession(std::unique_ptr<VideoCompressionSession> session) {
  if (!session) return;
  if (tDeliveringEncoder == this) {
    // Inside this session's own callback: waiting for its frames would wait
    // for ourselves.
    session->invalidate();
  } else {
    VTSessionManager::invalidate(*session);
  }
}

std::expected<void, VTSessionError> VideoEncoder::start() {
  std::lock_guard operation(operationLock_);
  VideoEncoderConfig config;
  {
    std::lock_guard state(stateLock_);
    // Starting a running encoder succeeds without rebuilding anything.
    if (isEncoding_) return {};
    config = config_;
  }
  // Built with stateLock_ released, so queries and setters are not held up; a failure leaves the
  // state as it was.
  auto built = makeSession(config);
  if (!built) return std::unexpected(built.error());
  std::unique_ptr<VideoCompressionSession> previous;
  {
    std::lock_guard state(stateLock_);
    // The old session is only moved out here and ended after the lock is released, as endSession()
    // requires.
    previous = std::exchange(compressionSession_, std::move(built->session));
    sessionInfo_ = std::move(built->sessionInfo);
    isEncoding_ = true;
    resetStatistics();
    pendingFrames_ = 0;
    stallStart_.reset();
    isFirstFrame_ = true;
    // Closes the gate in handleEncodedSample() until a keyframe of this session has been verified.
    awaitingObservation_ = true;
    parameterSets_.clear();
    lastParameterSetHash_ = 0;
  }
  endSession(std::move(previous));
  return {};
}

void VideoEncoder::reconfigure(const VideoEncoderConfig& config) {
  std::lock_guard operation(operationLock_);
  {
    std::lock_guard state(stateLock_);
    // The same configuration on a stopped encoder does not return here; it builds a session and
    // sets the encoder running.
    if (config == config_ && isEncoding_) return;
  }
  auto built = makeSession(config);
  if (!built) {
    // On failure the previous session and configuration stay in use.
    reportError(built.error());
    return;
  }
  std::unique_ptr<VideoCompressionSession> previous;
  {
    std::lock_guard state(stateLock_);
    previous = std::exchange(compressionSession_, std::move(built->session));
    sessionInfo_ = std::move(built->sessionInfo);
    config_ = config;
    isEncoding_ = true;
    pendingFrames_ = 0;
    stallStart_.reset();
    // Forgetting the old submissions makes late callbacks of the previous session stop at the
    // lookup in vtSessionDidOutput(), so they cannot lower the new session's pending count. The
    // frame number runs on across sessions, which keeps old and new ids apart.
    submissions_.clear();
    parameterSets_.clear();
    lastParameterSetHash_ = 0;
    isFirstFrame_ = true;
    forceNextKeyframe_ = true;
    awaitingObservation_ = true;
  }
  endSession(std::move(previous));
}

void VideoEncoder::updateBitrate(std::int64_t bitrate, std::optional<std::int64_t> averageBitrateCap) {
  std::lock_guard operation(operationLock_);
  VideoCompressionSession* session = nullptr;
  VideoEncoderConfig changed;
  {
    std::lock_guard state(stateLock_);
    // The raw pointer is used after stateLock_ is released; operationLock_ keeps other threads
    // from replacing or ending the session meanwhile.
    session = compressionSession_.get();
    changed = config_;
  }
  changed.bitrate = bitrate;
  // A cap only means something for a VBR average raised by a gain.
  if (changed.averageBitrateGain && averageBitrateCap) changed.averageBitrateCap = averageBitrateCap;
  {
    std::lock_guard state(stateLock_);
    // A rate below 1, an unchanged configuration or a missing session makes the call a no-op,
    // without forcing a keyframe.
    if (bitrate < 1 || changed == config_ || session == nullptr) return;
  }
  if (auto updated = VTPropertySet::updateRateControl(bitrate, changed, *session); !updated) {
    reportError(updated.error());
    return;
  }
  std::lock_guard state(stateLock_);
  // Copies just the two rate fields instead of all of `changed`, because setMaxPendingFrames()
  // takes only stateLock_ and may have altered config_ since the copy was made.
  config_.bitrate = changed.bitrate;
  config_.averageBitrateCap = changed.averageBitrateCap;
  // Output stops until a new keyframe passes the check, which also reports the changed
  // configuration as applied.
  forceNextKeyframe_ = true;
  awaitingObservation_ = true;
}

// Requests before the next submission merge into one; the flag is cleared when encode() has a
// picture ready for the session.
void VideoEncoder::requestKeyframe() {
  std::lock_guard state(stateLock_);
  forceNextKeyframe_ = true;
}

void VideoEncoder::invalidate() {
  std::lock_guard operation(operationLock_);
  std::unique_ptr<VideoCompressionSession> session;
  {
    std::lock_guard state(stateLock_);
    // Cleared before the session is ended, so callbacks that arrive while it winds down deliver
    // nothing.
    isEncoding_ = false;
    session = std::move(compressionSession_);
    pendingFrames_ = 0;
    stallStart_.reset();
    submissions_.clear();
    parameterSets_.clear();
  }
  endSession(std::move(session));
}

// ---- Submission ----------------------------------------------------------------------

std::int64_t VideoEncoder::frameDelayAllowance() const {
  // An unknown or negative delay counts as no allowance.
  const auto& delay = sessionInfo_.effectiveMaxFrameDelay;
  return delay && *delay >= 0 ? *delay : 0;
}

std::int64_t VideoEncoder::frameCapacity() const {
  // An encoder with a delay of 4 may hold four frames before it gives one back, so a limit of 3
  // could block for good. With those numbers the capacity is max(3, 4 + 1) = 5.
  return std::max(config_.maxPendingFrames, frameDelayAllowance() + 1);
}

std::int64_t VideoEncoder::stallThreshold() const {
  const auto& delay = sessionInfo_.effectiveMaxFrameDelay;
  // Holding this many frames is normal for the session: with a delay of 4, a stall begins at the
  // fifth pending frame.
  if (delay && *delay >= 0) return *delay;
  // Without a known delay a stall begins once the configured limit is reached: a limit of 3 gives
  // 2, which three pending frames exceed.
  return std::max<std::int64_t>(config_.maxPendingFrames, 1) - 1;
}

// Undoes the registration made by encode() for a frame that never reached the session. No callback
// will come for it, so its pending slot has to be given back here.
void VideoEncoder::abandonSubmission(std::uint64_t frame) {
  {
    std::lock_guard state(stateLock_);
    submissions_.erase(frame);
    pendingFrames_ = std::max<std::int64_t>(pendingFrames_ - 1, 0);
    ++stats_.framesDropped;
  }
  call(onFrameDropped_);
}

// Registers the frame under the lock, then processes, scales and converts it with stateLock_
// released, and submits it. Every early exit after the registration goes through
// abandonSubmission(), or the slot would stay taken.
void VideoEncoder::encode(const PixelBufferRef& pixelBuffer, platform::MediaTime presentationTime,
                          platform::MediaTime duration) {
  std::lock_guard operation(operationLock_);
  VideoCompressionSession* session = nullptr;
  std::uint64_t frame = 0;
  bool keyframeRequest = false;
  VideoEncoderConfig config;
  FrameProcessor processor;
  PixelFormatConverter converter;
  {
    std::unique_lock state(stateLock_);
    if (!isEncoding_ || !compressionSession_) return;
    session = compressionSession_.get();
    // Read now but cleared only when a picture is ready, so a frame lost in processing or
    // conversion leaves the request for the next one.
    keyframeRequest = forceNextKeyframe_ || isFirstFrame_;
    // Refused before a number is assigned, so there is nothing to undo.
    if (pendingFrames_ >= frameCapacity()) {
      ++stats_.framesDropped;
      state.unlock();
      call(onFrameDropped_);
      return;
    }
    frame = ++frameNumber_;
    // The submission keeps the configuration and session info of this moment, so the output is
    // judged by what it was encoded with and not by a later change. It has to exist before
    // encodeFrame(), because a callback that finds no entry is ignored.
    submissions_.emplace(frame, Submission{config_, clocks_.monotonicNow(), sessionInfo_});
    ++pendingFrames_;
    config = config_;
    processor = processFrame_;
    converter = pixelFormatConverter_;
  }
  const EncodeFrameOptions options{.forceKeyFrame = keyframeRequest};
  const auto targetWidth = config.width;
  const auto targetHeight = config.height;
  const auto targetFormat = inputPixelFormat(config);

  PixelBufferRef picture = pixelBuffer;
  // A null picture skips each step and is turned away by the final check below.
  if (processor && picture) {
    auto processed = processor(picture, config);
    if (!processed) {
      abandonSubmission(frame);
      reportError(processed.error());
      return;
    }
    picture = std::move(*processed);
  }
  // Scaled straight into the session's format: a packed source (a capture
  // card's 'v210', say) has no scaler of its own, so asking for the source's
  // code back would leave a picture of the old size whenever the input
  // changes size before the session does.
  if (picture && (picture->width() != targetWidth || picture->height() != targetHeight)) {
    // If scaling gives nothing, the picture keeps its old size and the final check rejects it.
    if (auto scaled = GpuFrameProcessor::shared().encodeConversion(picture, static_cast<int>(targetWidth),
                                                                   static_cast<int>(targetHeight), targetFormat)) {
      picture = std::move(scaled);
    }
  }
  if (picture && picture->pixelFormat() != targetFormat) {
    const auto sourceFormat = picture->pixelFormat();
    // Without a converter a format mismatch ends the frame here, as does a converter that returns
    // null.
    PixelBufferRef converted = converter ? converter(picture, sourceFormat, targetFormat) : nullptr;
    if (!converted) {
      abandonSubmission(frame);
      if (frame <= 4 || frame % 300 == 0) {
        logger_->warn("Pixel format mismatch: src=0x{:08x} dst=0x{:08x} -- frame dropped", sourceFormat,
                      targetFormat);
      }
      return;
    }
    picture = std::move(converted);
  }
  // Last gate before the session: it also catches a processor or converter that returned the wrong
  // size or format.
  if (!picture || picture->width() != targetWidth || picture->height() != targetHeight ||
      picture->pixelFormat() != targetFormat) {
    abandonSubmission(frame);
    reportError(VTSessionError::invalidConfiguration(std::string(kConversionText)));
    return;
  }
  // Hands out the very picture that is submitted next, after processing and conversion.
  call(onProcessedFrame(), picture);
  if (keyframeRequest) {
    std::lock_guard state(stateLock_);
    forceNextKeyframe_ = false;
    isFirstFrame_ = false;
  }

  EncodeInfoFlags infoFlags = 0;
  // Called without stateLock_, which the output callback needs. The frame number travels as the
  // reference by which the callback finds its submission.
  const OSStatus status = session->encodeFrame(*picture, presentationTime, duration, options, frame, &infoFlags);
  if (status != noErr || (infoFlags & kVTEncodeInfo_FrameDropped) != 0) {
    bool counted = false;
    {
      std::lock_guard state(stateLock_);
      // Both this path and the callback may settle a frame; whoever removes the entry does the
      // counting, so the pending count drops once per frame.
      counted = submissions_.erase(frame) > 0;
      if (counted) {
        pendingFrames_ = std::max<std::int64_t>(pendingFrames_ - 1, 0);
        ++stats_.framesDropped;
      }
      // The lost frame may have been the requested keyframe, whose flag is already cleared, so a
      // new one is asked for.
      forceNextKeyframe_ = true;
    }
    if (counted) call(onFrameDropped_);
    call(onEncodedLoss());
    if (status != noErr) reportError(VTSessionError::encodingFailed(status));
    if (sampledFailure(frame, 10)) logger_->error("EncodeFrame failed: status={} frame={}", status, frame);
    return;
  }
  std::lock_guard state(stateLock_);
  // Starts the stall clock only if it is not running, so further submissions do not shorten the
  // measured stall.
  if (!stallStart_ && pendingFrames_ > stallThreshold()) stallStart_ = clocks_.monotonicNow();
}

// ---- Output --------------------------------------------------------------------------

void VideoEncoder::outputTrampoline(void* refCon, std::uint64_t sourceFrameRefCon, OSStatus status,
                                    EncodeInfoFlags infoFlags, const CompressedSampleBuffer* sampleBuffer) {
  if (refCon == nullptr) return;
  auto* encoder = static_cast<VideoEncoder*>(refCon);
  // Remembers the previous value and restores it below, so a callback nested inside another
  // encoder's callback leaves that one's mark intact.
  const auto* outer = std::exchange(tDeliveringEncoder, encoder);
  encoder->vtSessionDidOutput(status, infoFlags, sampleBuffer, sourceFrameRefCon);
  tDeliveringEncoder = outer;
}

// Leaves the pending count alone, because vtSessionDidOutput() has already lowered it for this
// frame.
void VideoEncoder::recordDroppedFrame() {
  {
    std::lock_guard state(stateLock_);
    ++stats_.framesDropped;
  }
  call(onFrameDropped_);
  call(onEncodedLoss());
}

void VideoEncoder::vtSessionDidOutput(OSStatus status, EncodeInfoFlags infoFlags,
                                      const CompressedSampleBuffer* sampleBuffer, std::uint64_t frameIdx) {
  std::optional<Submission> submission;
  std::uint64_t latencyUs = 0;
  {
    std::lock_guard state(stateLock_);
    const auto found = submissions_.find(frameIdx);
    // No entry means the frame was settled by a failed encodeFrame() or belongs to a session that
    // was replaced or ended.
    if (found == submissions_.end()) return;
    submission = std::move(found->second);
    submissions_.erase(found);
    if (!isEncoding_) return;
    pendingFrames_ = std::max<std::int64_t>(pendingFrames_ - 1, 0);
    const auto now = clocks_.monotonicNow();
    // An arriving frame is progress, so the clock restarts even while too many frames are pending;
    // it stops once the count is back at the threshold.
    if (pendingFrames_ > stallThreshold()) {
      stallStart_ = now;
    } else {
      stallStart_.reset();
    }
    // Measured from registration in encode(), so processing and conversion time is included.
    latencyUs = elapsedMicroseconds(submission->start, now);
    stats_.averageEncodeTimeMs = static_cast<double>(latencyUs) / 1000.0;
  }
  if (status == noErr && sampleBuffer != nullptr && (infoFlags & kVTEncodeInfo_FrameDropped) == 0) {
    handleEncodedSample(*sampleBuffer, frameIdx, *submission, latencyUs);
    return;
  }
  // An error, a missing sample and the dropped flag all count as a loss, but only an error status
  // is also reported.
  recordDroppedFrame();
  if (status != noErr) {
    reportError(VTSessionError::encodingFailed(status));
    logger_->error("Encode callback error: status={} frame={}", status, frameIdx);
  }
}

void VideoEncoder::handleEncodedSample(const CompressedSampleBuffer& sampleBuffer, std::uint64_t frameIdx,
                                       const Submission& submission, std::uint64_t latencyUs) {
  // The sample's bytes are shared, not copied: the owner keeps them alive.
  const platform::SampleBuffer::Bytes raw = sampleBuffer.sample.dataBuffer();
  // A sample without bytes counts as a lost frame, not as an error.
  if (!raw || raw->empty()) {
    recordDroppedFrame();
    return;
  }
  const bool keyframe = !sampleBuffer.notSync;
  const platform::MediaTime presentationTime = sampleBuffer.sample.presentationTimeStamp();
  // The submission's configuration is used from here on, since config_ may have changed while the
  // frame was in the encoder.
  const VideoEncoderConfig& config = submission.config;
  const bool isHEVC = config.codec == core::VideoCodec::hevc;

  std::vector<NALUnit> parameterSets;
  if (keyframe) {
    // Stays empty for other frames; the SPS is read and checked on keyframes only.
    parameterSets = currentParameterSets(sampleBuffer, isHEVC);
    auto observation = EncoderOutputObservation::observe(parameterSets, config, submission.sessionInfo);
    std::expected<void, VTSessionError> checked =
        observation ? observation->verify(config)
                    : std::unexpected(VTSessionError::observedFormatMismatch("keyframe SPS could not be parsed"));
    if (!checked) {
      {
        std::lock_guard state(stateLock_);
        // Closes the gate again, so the frames that depend on this rejected keyframe are held back
        // too, until a later keyframe passes.
        awaitingObservation_ = true;
      }
      reportError(checked.error());
      recordDroppedFrame();
      return;
    }
    ConfigurationAppliedHandler applied;
    {
      std::lock_guard state(stateLock_);
      // Reports once per opened gate, and only if the verified configuration is still the current
      // one. An old keyframe that passes its own check does not open the gate for a newer
      // configuration.
      if (awaitingObservation_ && isEncoding_ && config_ == config) {
        awaitingObservation_ = false;
        applied = onConfigurationApplied_;
      }
    }
    // Runs before the keyframe's bytes are delivered, so a receiver learns of the configuration
    // first.
    call(applied, config, *observation);
  }

  AnnexBFrameHandler plain;
  TimedAnnexBFrameHandler timed;
  {
    std::lock_guard state(stateLock_);
    // Tested again because the handler above or another thread may have stopped or reconfigured
    // the encoder since. Frames encoded under an earlier configuration end here without counting
    // as drops.
    if (!isEncoding_ || config_ != config || awaitingObservation_) return;
    plain = onAnnexBFrame_;
    timed = onTimedAnnexBFrame_;
  }
  VTPropertySet::HDRSEIPayloads payloads;
  if (keyframe) payloads = VTPropertySet::hdrSEIPayloads(sampleBuffer.sample.formatDescription().get(), config);
  // The spans point into `payloads`, which therefore has to live until the conversion below is
  // done.
  const auto payload = [](const std::optional<std::vector<std::uint8_t>>& bytes) -> NALUParser::OptionalPayload {
    if (!bytes) return std::nullopt;
    return std::span<const std::uint8_t>(*bytes);
  };
  // Both handlers share this one immutable buffer, so neither can change what the other sees and
  // either may keep it.
  auto annexB = std::make_shared<const std::vector<std::uint8_t>>(NALUParser::lengthPrefixedToAnnexB(
      *raw, parameterSets, keyframe, payload(payloads.masteringDisplay), payload(payloads.contentLightLevel)));
  {
    std::lock_guard state(stateLock_);
    // Counts the bytes of the encoder's sample, before start codes, parameter sets and SEI are
    // added.
    updateStatistics(raw->size(), keyframe, frameIdx);
  }
  call(timed, annexB, keyframe, presentationTime, latencyUs);
  call(plain, annexB, keyframe, presentationTime);
}

// Prefers the sets in the sample's format description and falls back to those stored from an
// earlier keyframe; with neither, the result is empty and the keyframe check fails.
std::vector<NALUnit> VideoEncoder::currentParameterSets(const CompressedSampleBuffer& sampleBuffer, bool isHEVC) {
  std::vector<NALUnit> extracted;
  if (const auto& description = sampleBuffer.sample.formatDescription()) {
    extracted = NALUParser::parameterSets(*description, isHEVC ? NALCodec::hevc : NALCodec::h264);
  }
  std::lock_guard state(stateLock_);
  if (!extracted.empty()) {
    std::size_t hash = 0;
    for (const auto& set : extracted) {
      const std::string_view bytes(reinterpret_cast<const char*>(set.data.data()), set.data.size());
      // Multiplying by 31 before adding makes the order of the sets matter, not just their
      // contents.
      hash = hash * 31 + std::hash<std::string_view>{}(bytes);
    }
    // An unchanged hash keeps the stored sets. The empty test covers the state after a reset, when
    // the stored hash says nothing.
    if (hash != lastParameterSetHash_ || parameterSets_.empty()) {
      parameterSets_ = std::move(extracted);
      lastParameterSetHash_ = hash;
    }
  }
  return parameterSets_;
}

// ---- Statistics ----------------------------------------------------------------------

void VideoEncoder::resetStatistics() { stats_ = EncoderStatistics{.lastStatsUpdate = clocks_.monotonicNow()}; }

// Expects the caller to hold stateLock_, as it changes stats_ and reads pendingFrames_.
void VideoEncoder::updateStatistics(std::uint64_t rawBytes, bool keyframe, std::uint64_t frameIdx) {
  ++stats_.framesEncoded;
  stats_.bytesEncoded += rawBytes;
  stats_.bytesInPeriod += rawBytes;
  ++stats_.framesInPeriod;
  stats_.queueDepth = pendingFrames_;
  if (keyframe) stats_.lastKeyframeNumber = frameIdx;
  const auto now = clocks_.monotonicNow();
  const double elapsed = std::chrono::duration<double>(now - stats_.lastStatsUpdate).count();
  // Rates are renewed once at least a second has passed, and only when a frame arrives. For
  // example, 250000 bytes and 60 frames in 2 seconds give 1000000 bits per second and 30 frames
  // per second.
  if (elapsed >= 1.0) {
    stats_.currentBitrate = static_cast<double>(stats_.bytesInPeriod) * 8.0 / elapsed;
    stats_.currentFPS = static_cast<double>(stats_.framesInPeriod) / elapsed;
    stats_.bytesInPeriod = 0;
    stats_.framesInPeriod = 0;
    stats_.lastStatsUpdate = now;
  }
}

}  // namespace qel::codecs
