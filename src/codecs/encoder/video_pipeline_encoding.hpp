// The encoder as the streamer's video pipeline drives it: seven closures it
// wires, then start, frames, keyframe requests, bitrate changes, the stall
// it watches and invalidation. Declared here, beside its one
// implementation (VideoEncoder): the pipeline (src/services/streamer) sits
// above codecs and implements nothing of it.
//
// Thread note: every member may be called from any thread; the closures
// are called from the caller's thread or the session's output thread,
// never under an encoder lock they could deadlock on.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codecs/encoder/encoder_output_observation.hpp"
#include "codecs/encoder/vt_session_error.hpp"
#include "core/video_encoder_config.hpp"
#include "platform/media/four_char_code.hpp"
#include "platform/media/media_time.hpp"
#include "platform/media/pixel_buffer_fwd.hpp"

namespace qel::codecs {

using PixelBufferRef = std::shared_ptr<platform::PixelBuffer>;

// What a frame-processing closure reports when it cannot prepare a frame;
// the encoder passes it on to onError unchanged.
struct FrameProcessingError {
  std::string message;
  friend bool operator==(const FrameProcessingError&, const FrameProcessingError&) = default;
};
using VideoEncoderError = std::variant<VTSessionError, FrameProcessingError>;

// One access unit as Annex B bytes, shared with whoever keeps it.
using AnnexBBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

using EncoderErrorHandler = std::function<void(const VideoEncoderError&)>;
using EncodedLossHandler = std::function<void()>;
using ConfigurationAppliedHandler =
    std::function<void(const core::VideoEncoderConfig&, const EncoderOutputObservation&)>;
using FrameProcessor =
    std::function<std::expected<PixelBufferRef, FrameProcessingError>(const PixelBufferRef&,
                                                                       const core::VideoEncoderConfig&)>;
using ProcessedFrameHandler = std::function<void(const PixelBufferRef&)>;
using AnnexBFrameHandler = std::function<void(const AnnexBBytes&, bool keyframe, platform::MediaTime)>;
using TimedAnnexBFrameHandler =
    std::function<void(const AnnexBBytes&, bool keyframe, platform::MediaTime, std::uint64_t latencyUs)>;
// (frame, its pixel format, the session's) -> the converted frame, or null.
using PixelFormatConverter =
    std::function<PixelBufferRef(const PixelBufferRef&, platform::FourCharCode, platform::FourCharCode)>;

class VideoPipelineEncoding {
 public:
  virtual ~VideoPipelineEncoding() = default;

  virtual EncoderErrorHandler onError() const = 0;
  virtual void setOnError(EncoderErrorHandler handler) = 0;
  virtual EncodedLossHandler onEncodedLoss() const = 0;
  virtual void setOnEncodedLoss(EncodedLossHandler handler) = 0;
  virtual ConfigurationAppliedHandler onConfigurationApplied() const = 0;
  virtual void setOnConfigurationApplied(ConfigurationAppliedHandler handler) = 0;
  virtual FrameProcessor processFrame() const = 0;
  virtual void setProcessFrame(FrameProcessor processor) = 0;
  virtual ProcessedFrameHandler onProcessedFrame() const = 0;
  virtual void setOnProcessedFrame(ProcessedFrameHandler handler) = 0;
  virtual TimedAnnexBFrameHandler onTimedAnnexBFrame() const = 0;
  virtual void setOnTimedAnnexBFrame(TimedAnnexBFrameHandler handler) = 0;
  virtual PixelFormatConverter pixelFormatConverter() const = 0;
  virtual void setPixelFormatConverter(PixelFormatConverter converter) = 0;

  virtual void invalidate() = 0;
  virtual std::expected<void, VTSessionError> start() = 0;
  virtual void updateBitrate(std::int64_t bitrate, std::optional<std::int64_t> averageBitrateCap) = 0;
  // Seconds the backlog has exceeded the session's frame delay without an output.
  virtual double stallDuration() const = 0;
  // Whether a frame handed in now would be taken rather than dropped for
  // the frames already in flight. The pipeline asks before it captures, so
  // a source that keeps its pictures (a programme, a file) loses none to the
  // encoder's back-pressure. An encoding that never refuses says yes.
  virtual bool hasRoomForFrame() const { return true; }
  virtual void requestKeyframe() = 0;
  virtual void encode(const PixelBufferRef& pixelBuffer, platform::MediaTime presentationTime,
                      platform::MediaTime duration) = 0;
};

}  // namespace qel::codecs
