// The checks the managed frame processor makes before it converts a
// picture: whether processing settings are usable, and whether a source
// picture carries colour its input could not represent.
//
// The GPU processor itself lives with the renderer; these checks are plain
// functions so that every entry point (and every test) applies the same
// rules and the same texts.
//
// Thread note: pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "color/video_processing_settings.hpp"
#include "platform/media/pixel_buffer_fwd.hpp"

namespace qel::color {

struct ManagedVideoProcessingError {
  enum class Kind : std::uint8_t {
    unsupportedSource,           // "Unsupported source colour: " + detail
    invalidSettings,             // "Invalid video processing settings: " + detail
    processingFailed,            // "Video colour processing failed: " + detail
    hdrHighlightPolicyRequired,  // fixed text, no detail
  };

  Kind kind = Kind::processingFailed;
  std::string detail;

  static ManagedVideoProcessingError unsupportedSource(std::string detail);
  static ManagedVideoProcessingError invalidSettings(std::string detail);
  static ManagedVideoProcessingError processingFailed(std::string detail);
  static ManagedVideoProcessingError hdrHighlightPolicyRequired();

  std::string description() const;

  friend bool operator==(const ManagedVideoProcessingError&, const ManagedVideoProcessingError&) = default;
};

// The processor's own settings: SDR reference white 203 cd/m², HLG display
// peak 1000 cd/m² (the defaults of VideoProcessingSettings).
inline constexpr float kManagedFrameSDRReferenceWhiteNits = 203.0f;
inline constexpr float kManagedFrameHLGDisplayPeakNits = 1000.0f;

// The settings unchanged when usable, else invalidSettings with one of:
// - "reference white must be positive and HLG display peak must be 400...2000 nits"
// - "CDL needs finite nonnegative slopes/saturation and positive powers"
// - "invalid LUT dimensions, domain or samples"
std::expected<VideoProcessingSettings, ManagedVideoProcessingError> validate(const VideoProcessingSettings& settings);

// unsupportedSource with the buffer's source-issue text followed by
// "; select a supported source override", when it carries one as a text.
std::optional<ManagedVideoProcessingError> sourceColorIssue(const platform::PixelBuffer& pixelBuffer);

}  // namespace qel::color
