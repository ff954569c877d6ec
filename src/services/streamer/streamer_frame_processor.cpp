/*
 * Prepares a captured picture for the encoder and, where a hook is set, captures its HDR metadata.
 * process takes one path: managed colour processing when managedFrameSettings is set, else the
 * processFrame hook, else the picture passes unchanged. encoderClosure wraps process for the
 * encoder and flattens its typed errors to text through describe.
 */
#include "services/streamer/streamer_frame_processor.hpp"

#include <utility>

#include "media/managed_video_frame_processor.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"

namespace qel::services {

std::string describe(const StreamerFrameError& error) {
  return std::visit(
      [](const auto& cause) -> std::string {
        using Cause = std::decay_t<decltype(cause)>;
        if constexpr (std::is_same_v<Cause, ColourProcessingUnavailable>) {
          return std::string(ColourProcessingUnavailable::text);
        } else if constexpr (std::is_same_v<Cause, codecs::FrameProcessingError>) {
          return cause.message;
        } else {
          // Takes every remaining alternative, so a new error type needs a description() or a
          // branch of its own to compile.
          return cause.description();
        }
      },
      error);
}

StreamerFrameProcessor::StreamerFrameProcessor(Options options) : options_(std::move(options)) {
  // The shared processor is looked up on each managed picture, not once at construction.
  if (!options_.colourProcessor) options_.colourProcessor = [] { return media::ManagedVideoFrameProcessor::shared(); };
}

std::expected<codecs::PixelBufferRef, StreamerFrameError> StreamerFrameProcessor::process(
    const codecs::PixelBufferRef& buffer, const core::VideoEncoderConfig& config) const {
  // Stays at its defaults on the paths without managed settings; the HDR capture below receives it
  // either way.
  color::VideoProcessingSettings settings;
  codecs::PixelBufferRef output = buffer;
  if (options_.managedFrameSettings) {
    settings = options_.managedFrameSettings();
    const auto processor = options_.colourProcessor();
    if (!processor) return std::unexpected(ColourProcessingUnavailable{});
    auto processed = processor->processFrame(buffer, config, settings);
    if (!processed) return std::unexpected(processed.error());
    output = std::move(*processed);
  } else if (options_.processFrame) {
    auto processed = options_.processFrame(buffer, config);
    if (!processed) return std::unexpected(processed.error());
    output = std::move(*processed);
  }
  // A null picture is returned as a success without HDR capture, so callers have to check the
  // result for null.
  if (!buffer || !output) return output;

  const auto contract = config.colorContract();
  if (options_.preparedHDR) {
    // The callback refers to this call's locals, so preparedHDR must run it before returning and
    // not store it.
    options_.preparedHDR([&](const std::optional<color::CapturedHDRMetadata>& previous) {
      return color::CapturedHDRMetadata::capture(*buffer, *output, contract, settings, previous);
    });
  }
  // Has to follow the capture, which is given the output with these attachments still on it. When
  // the output is the captured picture itself, nothing is removed, since that would alter the
  // caller's buffer.
  if (options_.editorial && contract.isHDR() && output != buffer) {
    auto& attachments = output->attachments();
    attachments.remove(platform::kCVImageBufferMasteringDisplayColorVolumeKey);
    attachments.remove(platform::kCVImageBufferContentLightLevelInfoKey);
  }
  return output;
}

codecs::FrameProcessor StreamerFrameProcessor::encoderClosure() const {
  // The closure holds a copy of the processor and may outlive this object, but whatever the option
  // functions refer to must live as long as the closure.
  return [processor = *this](const codecs::PixelBufferRef& buffer, const core::VideoEncoderConfig& config)
             -> std::expected<codecs::PixelBufferRef, codecs::FrameProcessingError> {
    auto processed = processor.process(buffer, config);
    if (!processed) return std::unexpected(codecs::FrameProcessingError{describe(processed.error())});
    return std::move(*processed);
  };
}

}  // namespace qel::services
