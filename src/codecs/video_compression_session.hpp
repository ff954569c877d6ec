// Compression sessions: an encoder opened for one size and codec, fed pixel
// buffers, answering each through an output callback with the coded sample
// (4-byte length-prefixed NAL units, parameter sets kept apart in the
// sample's format description, as a decoder session takes them).
//
// On libavcodec with libx264 and libx265. Only what the hardware encode
// probe needs exists so far: profile, frame reordering, real-time hint,
// colour tags and bit depth as properties, one frame at a time. The
// streamer's encoder grows this (bit rate, key frame interval, HDR
// metadata) behind the same shape. Like the decoders, libavcodec's encoders
// count as the accelerated path; CompressionSessionOptions lets tests make a
// session say otherwise.
//
// Thread note: a session's calls are serialised by its own mutex; the
// callback runs on the calling thread inside encodeFrame or completeFrames.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codecs/video_decompression_session.hpp"
#include "platform/media/four_char_code.hpp"
#include "platform/media/media_time.hpp"
#include "platform/media/pixel_buffer_fwd.hpp"

namespace qel::platform {
class VideoFormatDescription;
}  // namespace qel::platform

namespace qel::codecs {

// Property keys and the values the probe sets.
inline constexpr std::string_view kVTCompressionPropertyKey_ProfileLevel = "ProfileLevel";
inline constexpr std::string_view kVTCompressionPropertyKey_AllowFrameReordering = "AllowFrameReordering";
inline constexpr std::string_view kVTCompressionPropertyKey_RealTime = "RealTime";
inline constexpr std::string_view kVTCompressionPropertyKey_ColorPrimaries = "ColorPrimaries";
inline constexpr std::string_view kVTCompressionPropertyKey_TransferFunction = "TransferFunction";
inline constexpr std::string_view kVTCompressionPropertyKey_YCbCrMatrix = "YCbCrMatrix";
inline constexpr std::string_view kVTCompressionPropertyKey_OutputBitDepth = "OutputBitDepth";
inline constexpr std::string_view kVTProfileLevel_H264_High444Predictive_AutoLevel = "H264_High444Predictive_AutoLevel";
inline constexpr std::string_view kVTProfileLevel_HEVC_Main444_AutoLevel = "HEVC_Main444_AutoLevel";
inline constexpr std::string_view kVTProfileLevel_HEVC_Main44410_AutoLevel = "HEVC_Main44410_AutoLevel";

using CompressionPropertyValue = std::variant<bool, std::int64_t, std::string>;

enum class EncoderSpecification : std::uint8_t {
  enableHardwareAcceleratedVideoEncoder,
  requireHardwareAcceleratedVideoEncoder,
};

struct EncodedSample {
  std::vector<std::uint8_t> data;  // NAL units, each after its 4-byte big-endian length
  std::shared_ptr<const platform::VideoFormatDescription> formatDescription;
  platform::MediaTime presentationTimeStamp;
  bool isKeyframe = false;
};

struct CompressionSessionOptions {
  enum class HardwareAnswer : std::uint8_t { yes, no, unreported, refused };
  HardwareAnswer hardware = HardwareAnswer::yes;
};

class VideoCompressionSession {
 public:
  using OutputCallback = std::function<void(OSStatus status, std::optional<EncodedSample> sample)>;

  // A session coding width × height pictures of `sourcePixelFormat` (a
  // bi-planar Y'CbCr format) as 'avc1' or 'hvc1'. Errors:
  // kVTCouldNotFindVideoEncoderErr (no such encoder, or hardware demanded
  // and refused), kVTParameterErr.
  static std::expected<std::unique_ptr<VideoCompressionSession>, OSStatus> create(
      std::int32_t width, std::int32_t height, platform::FourCharCode codecType, EncoderSpecification requirement,
      platform::FourCharCode sourcePixelFormat, OutputCallback callback, CompressionSessionOptions options = {});

  virtual ~VideoCompressionSession() = default;

  // Before prepareToEncodeFrames. kVTPropertyNotSupportedErr for an unknown
  // key or value of the wrong kind, kVTParameterErr for a value the encoder
  // cannot take.
  virtual OSStatus setProperty(std::string_view key, CompressionPropertyValue value) = 0;
  virtual OSStatus prepareToEncodeFrames() = 0;
  virtual OSStatus encodeFrame(const platform::PixelBuffer& picture, platform::MediaTime presentationTimeStamp,
                               platform::MediaTime duration) = 0;
  // Codes every frame still held and answers it.
  virtual OSStatus completeFrames() = 0;
  virtual std::optional<bool> usingHardwareAcceleratedVideoEncoder() const = 0;
  virtual void invalidate() = 0;
};

}  // namespace qel::codecs
