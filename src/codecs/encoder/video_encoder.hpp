// The streamer's video encoder: captured pixel buffers in, Annex B access
// units out, on one compression session at a time. It guards the stream's
// format at both ends: a configuration is validated before any session is
// built, and the SPS of every keyframe is parsed back and checked against
// the configuration; until a keyframe has passed, nothing is delivered. It
// bounds the frames in flight, counts drops, times output stalls and keeps
// running statistics. Logs through "qel.codecs.encoder" (per-frame failures
// sampled: the first few, then every 300th).
//
// Thread note: start, encode, reconfigure, updateBitrate and invalidate are
// serialised by the operation lock (recursive, so a closure may call back
// into the encoder on the same thread); every field lives under the state
// lock, taken after the operation lock and held only for short reads and
// writes. The session's output arrives on its worker thread and takes only
// the state lock, so it may run while encode is inside the session. No
// closure is ever called with the state lock held. The session is
// invalidated before the encoder goes, so its callback never sees a
// destroyed encoder.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "codecs/encoder/encoder_output_observation.hpp"
#include "codecs/encoder/video_pipeline_encoding.hpp"
#include "codecs/encoder/vt_encoder_session_info.hpp"
#include "codecs/encoder/vt_session_error.hpp"
#include "codecs/nal_unit.hpp"
#include "codecs/video_compression_session.hpp"
#include "core/video_encoder_config.hpp"
#include "platform/runtime/clocks.hpp"

namespace spdlog {
class logger;
}  // namespace spdlog

namespace qel::codecs {

struct EncoderStatistics {
  std::uint64_t framesEncoded = 0;  // access units delivered
  std::uint64_t framesDropped = 0;  // for any reason
  std::uint64_t bytesEncoded = 0;   // length-prefixed sizes, before Annex B, parameter sets and SEI
  double averageEncodeTimeMs = 0;   // the latest frame's submit-to-output latency (not an average)
  double currentBitrate = 0;        // bits per second over the last completed period
  double currentFPS = 0;            // access units per second over the last completed period
  std::uint64_t lastKeyframeNumber = 0;
  std::int64_t queueDepth = 0;  // frames in flight at the latest delivery
  platform::MonotonicClock::time_point lastStatsUpdate;
  std::uint64_t bytesInPeriod = 0;
  std::uint64_t framesInPeriod = 0;
  friend bool operator==(const EncoderStatistics&, const EncoderStatistics&) = default;
};

// How a session is created (VTSessionManager::createSession unless a test
// says otherwise).
using VideoEncoderSessionFactory =
    std::function<std::expected<std::unique_ptr<VideoCompressionSession>, VTSessionError>(
        std::int32_t width, std::int32_t height, platform::FourCharCode codecType,
        platform::FourCharCode inputPixelFormat, bool requireHardware, VTCompressionOutputCallback outputCallback,
        void* refCon)>;
struct VideoEncoderDependencies {
  const platform::Clocks* clocks = nullptr;  // the system's when null
  VideoEncoderSessionFactory makeSession;    // VTSessionManager::createSession when empty
};

class VideoEncoder final : public VideoPipelineEncoding {
 public:
  struct SupportedFormat {
    core::VideoCodec codec;
    core::ChromaSubsampling chroma;
    core::BitDepth bitDepth;
  };
  static constexpr std::array<SupportedFormat, 7> supportedFormats{{
      {core::VideoCodec::h264, core::ChromaSubsampling::yuv420, core::BitDepth::bit8},
      {core::VideoCodec::hevc, core::ChromaSubsampling::yuv420, core::BitDepth::bit8},
      {core::VideoCodec::hevc, core::ChromaSubsampling::yuv420, core::BitDepth::bit10},
      {core::VideoCodec::hevc, core::ChromaSubsampling::yuv422, core::BitDepth::bit10},
      {core::VideoCodec::h264, core::ChromaSubsampling::yuv444, core::BitDepth::bit8},
      {core::VideoCodec::hevc, core::ChromaSubsampling::yuv444, core::BitDepth::bit10},
      {core::VideoCodec::hevc, core::ChromaSubsampling::yuv444, core::BitDepth::bit8},
  }};

  using SessionFactory = VideoEncoderSessionFactory;
  using Dependencies = VideoEncoderDependencies;

  // Validates nothing and creates no session.
  VideoEncoder(core::VideoEncoderConfig config, std::function<void()> onFrameDropped, Dependencies dependencies = {});
  ~VideoEncoder() override;
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // invalidConfiguration with the text of the first rule that fails.
  static std::expected<void, VTSessionError> validateConfiguration(const core::VideoEncoderConfig& config);
  // 'avc1' or 'hvc1'.
  static platform::FourCharCode codecType(const core::VideoEncoderConfig& config);
  // The session's input format, which every frame must have when encoded.
  static platform::FourCharCode inputPixelFormat(const core::VideoEncoderConfig& config);

  core::VideoEncoderConfig config() const;
  // Bounds the next submissions; not validated.
  void setMaxPendingFrames(std::int64_t maxPendingFrames);
  // Replaces the session by one for `config`; a failure goes to onError and
  // leaves the running session as it was.
  void reconfigure(const core::VideoEncoderConfig& config);
  EncoderStatistics statistics() const;
  bool isEncoding() const;

  AnnexBFrameHandler onAnnexBFrame() const;
  void setOnAnnexBFrame(AnnexBFrameHandler handler);

  EncoderErrorHandler onError() const override;
  void setOnError(EncoderErrorHandler handler) override;
  EncodedLossHandler onEncodedLoss() const override;
  void setOnEncodedLoss(EncodedLossHandler handler) override;
  ConfigurationAppliedHandler onConfigurationApplied() const override;
  void setOnConfigurationApplied(ConfigurationAppliedHandler handler) override;
  FrameProcessor processFrame() const override;
  void setProcessFrame(FrameProcessor processor) override;
  ProcessedFrameHandler onProcessedFrame() const override;
  void setOnProcessedFrame(ProcessedFrameHandler handler) override;
  TimedAnnexBFrameHandler onTimedAnnexBFrame() const override;
  void setOnTimedAnnexBFrame(TimedAnnexBFrameHandler handler) override;
  PixelFormatConverter pixelFormatConverter() const override;
  void setPixelFormatConverter(PixelFormatConverter converter) override;

  void invalidate() override;
  // Does nothing when already encoding; a failed build changes nothing.
  std::expected<void, VTSessionError> start() override;
  void updateBitrate(std::int64_t bitrate, std::optional<std::int64_t> averageBitrateCap) override;
  double stallDuration() const override;
  bool hasRoomForFrame() const override;
  void requestKeyframe() override;
  // Reports every outcome through the closures and the statistics.
  void encode(const PixelBufferRef& pixelBuffer, platform::MediaTime presentationTime,
              platform::MediaTime duration) override;

  // The session's output for frame `frameIdx` (sample null for an error or
  // a dropped frame).
  void vtSessionDidOutput(OSStatus status, EncodeInfoFlags infoFlags, const CompressedSampleBuffer* sampleBuffer,
                          std::uint64_t frameIdx);

 private:
  struct Submission {
    core::VideoEncoderConfig config;
    platform::MonotonicClock::time_point start;
    VTEncoderSessionInfo sessionInfo;
  };
  struct BuiltSession {
    std::unique_ptr<VideoCompressionSession> session;
    VTEncoderSessionInfo sessionInfo;
  };

  static void outputTrampoline(void* refCon, std::uint64_t sourceFrameRefCon, OSStatus status,
                               EncodeInfoFlags infoFlags, const CompressedSampleBuffer* sampleBuffer);

  std::expected<BuiltSession, VTSessionError> makeSession(const core::VideoEncoderConfig& config);
  void endSession(std::unique_ptr<VideoCompressionSession> session);
  void abandonSubmission(std::uint64_t frame);
  void recordDroppedFrame();
  void handleEncodedSample(const CompressedSampleBuffer& sampleBuffer, std::uint64_t frameIdx,
                           const Submission& submission, std::uint64_t latencyUs);
  std::vector<NALUnit> currentParameterSets(const CompressedSampleBuffer& sampleBuffer, bool isHEVC);
  void reportError(const VideoEncoderError& error);
  // The following need the state lock held.
  std::int64_t frameDelayAllowance() const;
  // Frames in flight beyond which a new one is dropped.
  std::int64_t frameCapacity() const;
  std::int64_t stallThreshold() const;
  void resetStatistics();
  void updateStatistics(std::uint64_t rawBytes, bool keyframe, std::uint64_t frameIdx);

  const platform::Clocks& clocks_;
  const SessionFactory makeSession_;
  const std::function<void()> onFrameDropped_;
  const std::shared_ptr<spdlog::logger> logger_;

  std::recursive_mutex operationLock_;
  mutable std::mutex stateLock_;
  // The following fields are guarded by stateLock_. The session itself is
  // replaced only under operationLock_ as well, so encode may use it after
  // releasing stateLock_.
  core::VideoEncoderConfig config_;
  std::map<std::uint64_t, Submission> submissions_;
  VTEncoderSessionInfo sessionInfo_;
  EncoderErrorHandler onError_;
  EncodedLossHandler onEncodedLoss_;
  ConfigurationAppliedHandler onConfigurationApplied_;
  FrameProcessor processFrame_;
  ProcessedFrameHandler onProcessedFrame_;
  bool awaitingObservation_ = true;
  AnnexBFrameHandler onAnnexBFrame_;
  TimedAnnexBFrameHandler onTimedAnnexBFrame_;
  EncoderStatistics stats_;
  bool isEncoding_ = false;
  std::int64_t pendingFrames_ = 0;
  std::optional<platform::MonotonicClock::time_point> stallStart_;
  std::unique_ptr<VideoCompressionSession> compressionSession_;
  PixelFormatConverter pixelFormatConverter_;
  std::uint64_t frameNumber_ = 0;  // the last submitted frame; never reset
  bool forceNextKeyframe_ = false;
  bool isFirstFrame_ = true;
  std::vector<NALUnit> parameterSets_;
  std::size_t lastParameterSetHash_ = 0;
};

}  // namespace qel::codecs
