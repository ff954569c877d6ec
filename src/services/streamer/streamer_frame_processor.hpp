// The step a sending session runs on every captured picture before it is
// encoded: colour processing, then the HDR metadata the stream will signal.
//
// Processing is either managed (the session's settings through the shared
// managed colour processor) or the application's own closure, or none. The
// HDR metadata (mastering display, content light level) is prepared from
// the captured and the processed picture and remembered by the session,
// only while the session that made this processor is still current: the
// session passes a store that checks its generation under its own lock.
// An editorial session that processes HDR into a new picture strips that
// picture's HDR attachments: its stream is not mastered, and a viewer must
// not tone-map it by the source's numbers.
//
// Thread note: process() runs on the encoder's submitting thread, several
// sessions' processors at once; the processor itself is immutable.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "codecs/encoder/video_pipeline_encoding.hpp"
#include "color/captured_hdr_metadata.hpp"
#include "color/managed_frame_validation.hpp"
#include "color/video_processing_settings.hpp"
#include "core/video_encoder_config.hpp"

namespace qel::media {
class ManagedVideoFrameProcessor;
}

namespace qel::services {

// Managed processing was asked for, but no colour processor could be made
// (no GPU context). The text is the one users of the sending application
// know from its other platforms.
struct ColourProcessingUnavailable {
  static constexpr std::string_view domain = "qel.colour";
  static constexpr std::int64_t code = 1;
  static constexpr std::string_view text = "Metal colour processing unavailable";
  friend bool operator==(const ColourProcessingUnavailable&, const ColourProcessingUnavailable&) = default;
};

// Why a picture could not be prepared: the processor's absence, or the
// managed processor's or the application's own error, passed on unchanged.
using StreamerFrameError =
    std::variant<ColourProcessingUnavailable, color::ManagedVideoProcessingError, codecs::FrameProcessingError>;

std::string describe(const StreamerFrameError& error);

class StreamerFrameProcessor {
 public:
  using SettingsSource = std::function<color::VideoProcessingSettings()>;
  using ColourProcessorSource = std::function<std::shared_ptr<media::ManagedVideoFrameProcessor>()>;
  // The new HDR metadata to remember, given the remembered one.
  using HDRPreparation = std::function<std::optional<color::CapturedHDRMetadata>(
      const std::optional<color::CapturedHDRMetadata>& previous)>;
  // Runs the preparation on the session's remembered metadata under the
  // session's lock, and stores its result, while the session that made the
  // processor is current; otherwise does nothing.
  using PreparedHDRStore = std::function<void(const HDRPreparation&)>;

  struct Options {
    // Set: managed processing with these settings.
    SettingsSource managedFrameSettings;
    // The application's processing, used without managed settings.
    codecs::FrameProcessor processFrame;
    bool editorial = false;
    PreparedHDRStore preparedHDR;
    // ManagedVideoFrameProcessor::shared when empty.
    ColourProcessorSource colourProcessor;
  };

  explicit StreamerFrameProcessor(Options options);

  // The picture to encode for `buffer` under `config`.
  std::expected<codecs::PixelBufferRef, StreamerFrameError> process(const codecs::PixelBufferRef& buffer,
                                                                    const core::VideoEncoderConfig& config) const;

  // process() as the encoder's frame-processing closure (an error as its text).
  codecs::FrameProcessor encoderClosure() const;

 private:
  Options options_;
};

}  // namespace qel::services
