/*
 * Turns the colour fields of decoded frames into attachments on the picture buffer. The
 * constructor reads the stream's HDR side data once, and attach() then writes the frame's own
 * colour codes, chroma siting and field count. HDR side data on a frame replaces the stored
 * payload only when it passes the same checks, so a broken message leaves the last good one in
 * force. The two stored payloads are the only state carried between pictures, so frames have to be
 * attached in the order they are decoded.
 */
#include "capture/file/libav_picture_colour.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/mastering_display_metadata.h>
}

#include "codecs/libav_chroma_location.hpp"
#include "color/core_video_color_metadata.hpp"
#include "platform/media/color_code_points.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"

namespace qel::capture {
namespace libav_picture_colour {

// A zero denominator means an unset value here and reads as 0, which keeps infinities and NaN out
// of the checks further on.
double real(AVRational value) { return value.den == 0 ? 0.0 : av_q2d(value); }

// In 0.0001 cd/m², within the payload's 32 bits.
std::uint32_t luminanceCode(AVRational value) {
  // A peak of 1000 cd/m² gives 10000000 and a black level of 0.0001 cd/m² gives 1. Rounding comes
  // before the range checks, so anything under half a unit ends up as 0.
  const double code = std::round(real(value) * 10000.0);
  if (!(code > 0)) return 0;
  // The cap must come before the cast, because converting a double beyond the 32-bit range is
  // undefined. It takes effect above about 429496 cd/m².
  return static_cast<std::uint32_t>(std::min(code, 4294967295.0));
}

// Only a complete and consistent volume is passed on: the colour stages
// refuse anything else.
std::optional<std::vector<std::uint8_t>> masteringDisplayPayload(const std::uint8_t* data, std::size_t size) {
  // Side data arrives as bare bytes, so its size is checked before the bytes are read as the
  // library's struct. A null pointer is the normal case of a stream or frame without this
  // metadata.
  if (data == nullptr || size < sizeof(AVMasteringDisplayMetadata)) return std::nullopt;
  const auto& metadata = *reinterpret_cast<const AVMasteringDisplayMetadata*>(data);
  if (!metadata.has_primaries || !metadata.has_luminance) return std::nullopt;
  color::MasteringDisplayInfo info;
  info.displayPrimaries = {real(metadata.display_primaries[0][0]), real(metadata.display_primaries[0][1]),
                           real(metadata.display_primaries[1][0]), real(metadata.display_primaries[1][1]),
                           real(metadata.display_primaries[2][0]), real(metadata.display_primaries[2][1])};
  info.whitePoint = {real(metadata.white_point[0]), real(metadata.white_point[1])};
  info.maxLuminance = luminanceCode(metadata.max_luminance);
  info.minLuminance = luminanceCode(metadata.min_luminance);
  // The validated value is the one encoded, not the one filled in above, so nothing that fails the
  // check reaches a picture.
  const auto valid = info.validated();
  if (!valid) return std::nullopt;
  return valid->encodedData();
}

// Gives the encoded light level, or nothing when the data is absent, too short, all zero or
// contradictory.
std::optional<std::vector<std::uint8_t>> contentLightLevelPayload(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size < sizeof(AVContentLightMetadata)) return std::nullopt;
  const auto& light = *reinterpret_cast<const AVContentLightMetadata*>(data);
  // The fields are wider than the 16 bits of the payload. Clamping makes 70000 into 65535, where a
  // plain cast would wrap it to 4464.
  const auto clamp16 = [](unsigned value) { return static_cast<std::uint16_t>(std::min(value, 0xFFFFu)); };
  const color::ContentLightLevelInfo info{clamp16(light.MaxCLL), clamp16(light.MaxFALL)};
  if (info.maxContentLightLevel == 0 && info.maxFrameAverageLightLevel == 0) return std::nullopt;
  // A frame's average can't exceed the brightest pixel, so 400 with an average of 1000 is refused.
  // A maximum of 0 counts as not given, so 0 with an average of 400 still passes.
  if (info.maxContentLightLevel != 0 && info.maxContentLightLevel < info.maxFrameAverageLightLevel) {
    return std::nullopt;
  }
  return info.encodedData();
}

// Leaves the key alone unless the code point has a text and the stream really gave a value. The
// flag is separate because the caller looks the text up before the unspecified code is ruled out.
void setText(platform::PixelBuffer& picture, std::string_view key, std::optional<std::string_view> text,
             bool specified) {
  if (text && specified) picture.attachments().set(key, std::string(*text));
}

}  // namespace libav_picture_colour

LibavPictureColour::LibavPictureColour(const AVStream& stream) {
  using namespace libav_picture_colour;
  std::size_t size = 0;
  const std::uint8_t* data = av_stream_get_side_data(&stream, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, &size);
  masteringDisplay_ = masteringDisplayPayload(data, size);
  data = av_stream_get_side_data(&stream, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, &size);
  contentLightLevel_ = contentLightLevelPayload(data, size);
}

void LibavPictureColour::attach(const AVFrame& frame, platform::PixelBuffer& picture) {
  using namespace libav_picture_colour;
  setText(picture, platform::kCVImageBufferColorPrimariesKey,
          platform::colorPrimariesStringForIntegerCodePoint(frame.color_primaries),
          frame.color_primaries != AVCOL_PRI_UNSPECIFIED);
  setText(picture, platform::kCVImageBufferTransferFunctionKey,
          platform::transferFunctionStringForIntegerCodePoint(frame.color_trc),
          frame.color_trc != AVCOL_TRC_UNSPECIFIED);
  setText(picture, platform::kCVImageBufferYCbCrMatrixKey,
          platform::yCbCrMatrixStringForIntegerCodePoint(frame.colorspace), frame.colorspace != AVCOL_SPC_UNSPECIFIED);
  // A frame has one chroma location, so both fields get the same text.
  if (const auto text = codecs::chromaLocationText(frame.chroma_location)) {
    picture.attachments().set(platform::kCVImageBufferChromaLocationTopFieldKey, std::string(*text));
    picture.attachments().set(platform::kCVImageBufferChromaLocationBottomFieldKey, std::string(*text));
  }
  // Interlaced pictures come woven; the field count tells the stages that
  // look at fields.
  if (frame.interlaced_frame != 0) picture.attachments().set(platform::kCVImageBufferFieldCountKey, 2.0);

  if (const auto* side = av_frame_get_side_data(&frame, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA)) {
    // The payload is replaced only by a valid one. From then on it takes the place of the stream's
    // own value for later pictures too.
    if (auto payload = masteringDisplayPayload(side->data, side->size)) masteringDisplay_ = std::move(payload);
  }
  if (const auto* side = av_frame_get_side_data(&frame, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL)) {
    if (auto payload = contentLightLevelPayload(side->data, side->size)) contentLightLevel_ = std::move(payload);
  }
  // The stored payload is passed without a move, because the next picture needs it again.
  if (masteringDisplay_) {
    picture.attachments().set(platform::kCVImageBufferMasteringDisplayColorVolumeKey, *masteringDisplay_);
  }
  if (contentLightLevel_) {
    picture.attachments().set(platform::kCVImageBufferContentLightLevelInfoKey, *contentLightLevel_);
  }
}

}  // namespace qel::capture
