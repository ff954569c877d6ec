// The sending side's video path: pictures from one VideoSource, encoded
// behind VideoPipelineEncoding, handed one at a time through a frame slot to
// a send thread, which gives each to onVideoFrame.
//
//   auto pipeline = VideoPipeline::create(config, diagnostics, updates);
//   pipeline->setOnVideoFrame([sender](const core::EncodedFrameData& f) { sender->send(f); });
//   if (auto started = pipeline->start(source, [&] { return cancelled.load(); }); !started) ...
//   ...
//   pipeline->stop();
//   pipeline->waitForRetiredRuns(2.0);
//
// Each start makes a run: a capture thread ("qel.capture-encode") that
// applies encoder updates, respects back-pressure, pulls pictures, encodes
// them and paces itself; a send thread ("qel.video-send"); one encoder (two
// while a replacement is on trial); one slot; and a work counter over
// everything still belonging to the run. A run is never restarted: stop()
// retires it, and it finishes in the background while a new run may start on
// another source. A process-wide lease table keeps one source to one run;
// a retired run gives its lease back only when its work counter is empty.
//
// Encoder updates (bitrate, configuration, keyframe) arrive through the
// session's EncoderUpdateChannel and are applied on the capture thread. A new
// configuration is built on the reconfigure queue while capture waits; once
// the old encoder has confirmed its own configuration it stays as a fallback
// until the new one confirms (then it is closed) or fails (then it is
// restored, at the last bitrate asked, with a keyframe). An encoder whose
// output stalls is rebuilt. A source that stops delivering is restarted under
// the RecoveryPolicy.
//
// Threads: start, stop and the accessors from any thread. stateLock_ guards
// the current run, the retiring runs, encoderConfig_ and the handlers; a
// run's condition guards the run's mutable fields. Lock order: the caller's
// own locks, then stateLock_, then a run's condition (never the other way).
// Handlers are copied under stateLock_ and called with no lock held:
// onVideoFrame on the send thread, onSourceFrame, shouldDropBeforeEncode and
// source-restart errors on the capture thread, onRawFrame on the preview
// queue, encoder events on the encoder's threads.
//
// The start's isCancelled is asked while stateLock_ or a run's condition is
// held, so it must take no lock at all (read an atomic): a check that took
// the caller's own lock would invert the lock order.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codecs/encoder/video_pipeline_encoding.hpp"
#include "core/encoded_frame_data.hpp"
#include "core/encoder_update.hpp"
#include "core/encoder_update_channel.hpp"
#include "core/media_source.hpp"
#include "core/session_diagnostics.hpp"
#include "core/video_encoder_config.hpp"
#include "core/video_source.hpp"
#include "platform/runtime/clocks.hpp"
#include "platform/runtime/ordered_mutex.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "services/streamer/streamer_lock_ranks.hpp"
#include "services/streamer/video_capture_pacing.hpp"

namespace spdlog {
class logger;
}

namespace qel::services {

// A start abandoned through its isCancelled, or by a stop during it.
struct VideoPipelineCancelled {
  friend bool operator==(const VideoPipelineCancelled&, const VideoPipelineCancelled&) = default;
};

// What onError reports: an encoder's failure, a frame the processing stage
// could not prepare, or a source that could not be restarted.
using VideoPipelineError = std::variant<codecs::VTSessionError, codecs::FrameProcessingError, core::SourceError>;
std::string describe(const VideoPipelineError& error);

// Why a start failed: cancelled, a source still in use, the encoder's start
// or the source's start.
struct VideoPipelineStartError {
  std::variant<VideoPipelineCancelled, codecs::VTSessionError, core::SourceError> cause;
  std::string description() const;
  friend bool operator==(const VideoPipelineStartError&, const VideoPipelineStartError&) = default;
};

// How the capture thread treats a source that stops delivering, and how
// long an encoder may stay silent. Tests shorten it.
struct VideoPipelineRecoveryPolicy {
  double warmup = 10;                            // seconds in which misses never restart the source
  std::int64_t initialErrorThreshold = 30;       // misses that restart a source that never delivered
  std::int64_t establishedErrorThreshold = 300;  // misses that restart a source that delivered
  double reopenDelay = 2;                        // seconds between stopping and restarting a source
  double retryDelay = 5;                         // seconds after a restart that failed
  double encoderSilence = 2;                     // lower bound of the stall threshold, seconds
};

struct VideoPipelineOptions {
  VideoPipelineRecoveryPolicy recoveryPolicy;
  // Makes every encoder of every run; none: the real encoder, whose dropped
  // frames count in the diagnostics' encode drops.
  std::function<std::shared_ptr<codecs::VideoPipelineEncoding>(const core::VideoEncoderConfig&)> encoderFactory;
  const platform::Clocks* clocks = nullptr;  // none: the system's; must outlive every run
};

class VideoPipeline : public std::enable_shared_from_this<VideoPipeline> {
 public:
  using Encoding = codecs::VideoPipelineEncoding;
  using EncoderFactory = std::function<std::shared_ptr<Encoding>(const core::VideoEncoderConfig&)>;
  using VideoFrameHandler = std::function<void(const core::EncodedFrameData&)>;
  using PixelBufferHandler = std::function<void(const codecs::PixelBufferRef&)>;
  using ConfigurationAppliedHandler = codecs::ConfigurationAppliedHandler;
  using ErrorHandler = std::function<void(const VideoPipelineError&)>;
  using DropQuery = std::function<bool()>;

  using RecoveryPolicy = VideoPipelineRecoveryPolicy;
  using Options = VideoPipelineOptions;

  static std::shared_ptr<VideoPipeline> create(const core::VideoEncoderConfig& config,
                                               std::shared_ptr<core::SessionDiagnostics> diagnostics,
                                               std::shared_ptr<core::EncoderUpdateChannel> encoderUpdateChannel,
                                               Options options = {});
  ~VideoPipeline();
  VideoPipeline(const VideoPipeline&) = delete;
  VideoPipeline& operator=(const VideoPipeline&) = delete;

  // Starts a run on `source`; returns once its capture thread runs. Does
  // nothing while a run exists. `isCancelled` (may be empty) must take no
  // lock: it is asked with the pipeline's locks held.
  std::expected<void, VideoPipelineStartError> start(std::shared_ptr<core::VideoSource> source,
                                                     std::function<bool()> isCancelled = {});
  // Retires the current run, if any; returns at once.
  void stop();
  // True when every run retiring now has ended all of its work within
  // `timeoutSeconds` (negative counts as 0).
  bool waitForRetiredRuns(double timeoutSeconds);

  // The configuration made with, then each one the current run's encoder
  // confirmed.
  core::VideoEncoderConfig encoderConfig() const;
  // What the current run's encoder confirmed; none without a run.
  std::optional<core::VideoEncoderConfig> observedConfiguration() const;
  // Runs retired and not yet finished (their leases still held).
  std::size_t retiringRunCount() const;
  const RecoveryPolicy& recoveryPolicy() const { return policy_; }

  void setOnVideoFrame(VideoFrameHandler handler);
  void setOnSourceFrame(PixelBufferHandler handler);
  void setOnRawFrame(PixelBufferHandler handler);
  void setProcessFrame(codecs::FrameProcessor handler);
  void setOnConfigurationApplied(ConfigurationAppliedHandler handler);
  void setOnError(ErrorHandler handler);
  void setShouldDropBeforeEncode(DropQuery query);

 private:
  struct Run;
  struct CaptureState;
  struct Recovery {
    std::shared_ptr<Encoding> encoder;
    double threshold = 0;
  };

  VideoPipeline(const core::VideoEncoderConfig& config, std::shared_ptr<core::SessionDiagnostics> diagnostics,
                std::shared_ptr<core::EncoderUpdateChannel> encoderUpdateChannel, Options options);

  // Runs and their end.
  void wireEncoder(const std::shared_ptr<Encoding>& encoder, const std::shared_ptr<Run>& run,
                   const core::VideoEncoderConfig& config);
  void retire(const std::shared_ptr<Run>& run);
  static void finishRetiredRun(const std::weak_ptr<VideoPipeline>& pipeline, const std::shared_ptr<Run>& run,
                               const std::shared_ptr<Encoding>& encoder, const std::shared_ptr<Encoding>& fallback);
  static void releaseRetiredRun(const std::weak_ptr<VideoPipeline>& pipeline, const std::shared_ptr<Run>& run);
  bool isCancelled(Run& run) const;

  // Encoder and send-thread events.
  void handleEncodedFrame(Run& run, const std::shared_ptr<Encoding>& encoder, const codecs::AnnexBBytes& bytes,
                          bool keyframe, platform::MediaTime presentationTime, std::uint64_t encodeUs);
  void handleProcessedFrame(const std::shared_ptr<Run>& run, const codecs::PixelBufferRef& buffer);
  void forwardSentFrame(Run& run, const core::EncodedFrameData& frame);
  void handleConfigurationApplied(const std::shared_ptr<Run>& run, const std::shared_ptr<Encoding>& encoder,
                                  const core::VideoEncoderConfig& config,
                                  const codecs::EncoderOutputObservation& observation);
  void handleEncoderError(const std::shared_ptr<Run>& run, const std::shared_ptr<Encoding>& encoder,
                          const codecs::VideoEncoderError& error);
  void handleEncodedLoss(Run& run, const std::shared_ptr<Encoding>& encoder);

  // Updates, reconfiguration and stalls.
  bool applyUpdate(const std::shared_ptr<Run>& run, const core::EncoderUpdate& update);
  bool scheduleReconfiguration(const core::VideoEncoderConfig& config, const std::shared_ptr<Run>& run,
                               const std::optional<Recovery>& recovery);
  void reconfigureLoop(const std::shared_ptr<Run>& run);
  void checkForStall(const std::shared_ptr<Run>& run, const std::shared_ptr<Encoding>& encoder,
                     core::VideoEncoderConfig config, std::optional<std::int64_t> appliedBitrate);

  // The capture thread.
  static void captureThreadMain(std::shared_ptr<Run> run, std::weak_ptr<VideoPipeline> pipeline);
  void captureEncodeLoop(const std::shared_ptr<Run>& run, CaptureState& state);
  void restartSource(Run& run, CaptureState& state);
  // Waits `seconds` on the run's condition unless the run is cancelled; its
  // retirement ends the wait at once.
  static void sleepOnRun(Run& run, double seconds);
  double uptimeSeconds() const;

  void reportError(const VideoPipelineError& error);

  const RecoveryPolicy policy_;
  const EncoderFactory encoderFactory_;
  const platform::Clocks& clocks_;
  std::shared_ptr<spdlog::logger> logger_;
  const std::shared_ptr<core::SessionDiagnostics> diagnostics_;
  const std::shared_ptr<core::EncoderUpdateChannel> encoderUpdateChannel_;

  mutable platform::OrderedMutex stateLock_{lock_rank::kVideoPipelineState, "video pipeline state"};
  // Guarded by stateLock_:
  std::shared_ptr<Run> run_;
  std::vector<std::shared_ptr<Run>> retiring_;
  core::VideoEncoderConfig encoderConfig_;
  VideoFrameHandler onVideoFrame_;
  PixelBufferHandler onSourceFrame_;
  PixelBufferHandler onRawFrame_;
  codecs::FrameProcessor processFrame_;
  ConfigurationAppliedHandler onConfigurationApplied_;
  ErrorHandler onError_;
  DropQuery shouldDropBeforeEncode_;

  // Last, so that their queued work drains while everything above still
  // exists.
  platform::SerialQueue reconfigureQueue_{"qel.pipeline.video.reconfigure", "qel.video.reconf"};
  platform::SerialQueue previewQueue_{"qel.pipeline.video.preview", "qel.video.prev"};
};

}  // namespace qel::services
