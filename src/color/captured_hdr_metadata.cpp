/*
 * Builds the static HDR metadata for one picture from the processed buffer, and fills gaps from
 * the previous result when the source buffer shows that the content has not changed format. Checks
 * that rule out any metadata come first, then inheritance, then the test for an empty result. The
 * caller holds the only state, by passing the last result back in.
 */
#include "color/captured_hdr_metadata.hpp"

#include "color/video_color_signal.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"

namespace qel::color {

namespace {

// A grade baked into the stream changes the picture the metadata describes.
bool processingBlocksCapture(const VideoProcessingSettings& settings) {
  // An override blocks capture whatever the grading scope is.
  if (settings.sourceOverride) return true;
  return settings.gradingScope == VideoGradingScope::streamAndPreview && settings.appliesGrade();
}

bool eitherCarries(const platform::PixelBuffer& a, const platform::PixelBuffer& b, std::string_view key) {
  return a.attachments().contains(key) || b.attachments().contains(key);
}

}  // namespace

std::optional<CapturedHDRMetadata> CapturedHDRMetadata::capture(const platform::PixelBuffer& source,
                                                                const platform::PixelBuffer& processed,
                                                                const core::VideoColorContract& signal,
                                                                const std::optional<VideoProcessingSettings>& settings,
                                                                const std::optional<CapturedHDRMetadata>& previous) {
  if (!signal.isHDR()) return std::nullopt;
  if (settings && processingBlocksCapture(*settings)) return std::nullopt;

  // The metadata comes from the processed picture, while the format compared below comes from the
  // source.
  HDRInfo info = HDRInfo::fromPixelBuffer(processed);
  if (!info.isHDR) return std::nullopt;

  const CapturedHDRSourceFormat sourceFormat{VideoColorDetection::fromPixelBuffer(source).contract,
                                             source.pixelFormat(), source.width(), source.height()};

  // The first picture has no previous result and so inherits nothing; the same holds after a call
  // that gave no value, if the caller passes that back.
  if (previous && previous->sourceFormat == sourceFormat && previous->signal == signal &&
      previous->info.transferFunction == info.transferFunction) {
    // Each item is inherited on its own: a picture with its own light level but no mastering
    // volume keeps the former and takes over only the latter.
    if (!info.masteringDisplayColorVolume &&
        !eitherCarries(source, processed, platform::kCVImageBufferMasteringDisplayColorVolumeKey)) {
      info.masteringDisplayColorVolume = previous->info.masteringDisplayColorVolume;
    }
    if (!info.contentLightLevel &&
        !eitherCarries(source, processed, platform::kCVImageBufferContentLightLevelInfoKey)) {
      info.contentLightLevel = previous->info.contentLightLevel;
    }
  }

  // Must follow the inheritance, or a picture without items of its own would be dropped before it
  // could receive the previous ones.
  if (!info.masteringDisplayColorVolume && !info.contentLightLevel) return std::nullopt;
  // Inherited items are stored too, so they carry on over a run of pictures that lack them.
  return CapturedHDRMetadata{signal, std::move(info), sourceFormat};
}

}  // namespace qel::color
