// The static HDR metadata (mastering display colour volume and content light
// level) of the pictures about to be encoded, so the encoder can signal it.
//
// The sender's video pipeline captures once per picture and hands the last
// result back each time: a picture that lacks metadata then inherits the
// previous picture's, as long as the source stays the same (same detected
// contract, pixel format and size), the stream's signal and transfer are
// unchanged, and neither buffer carries an attachment for that item (one
// that failed to parse blocks the inheritance too).
//
// Thread note: capture() is stateless; the value is plain.
#pragma once

#include <cstdint>
#include <optional>

#include "color/core_video_color_metadata.hpp"
#include "color/video_processing_settings.hpp"
#include "core/codec_vocabulary.hpp"
#include "platform/media/four_char_code.hpp"
#include "platform/media/pixel_buffer_fwd.hpp"

namespace qel::color {

// The source picture as capture() last saw it; inheritance needs it unchanged.
struct CapturedHDRSourceFormat {
  core::VideoColorContract contract;  // detected on the source, assumptions dropped
  platform::FourCharCode pixelFormat = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;

  friend bool operator==(const CapturedHDRSourceFormat&, const CapturedHDRSourceFormat&) = default;
};

struct CapturedHDRMetadata {
  core::VideoColorContract signal;  // the stream's signal contract at capture time
  HDRInfo info;                     // the processed picture's, with inherited items
  CapturedHDRSourceFormat sourceFormat;

  // No value for an SDR signal; for settings with a source override or with
  // a grade that goes into the stream (VideoProcessingSettings::appliesGrade
  // under streamAndPreview; a preview-only grade never blocks); for a
  // processed picture that is not HDR; and when, after inheritance, neither
  // a mastering display nor a content light level is known.
  static std::optional<CapturedHDRMetadata> capture(const platform::PixelBuffer& source,
                                                    const platform::PixelBuffer& processed,
                                                    const core::VideoColorContract& signal,
                                                    const std::optional<VideoProcessingSettings>& settings,
                                                    const std::optional<CapturedHDRMetadata>& previous);
};

}  // namespace qel::color
