// Compression sessions: an encoder opened for one size and codec, fed pixel
// buffers, answering each through an output callback with the coded sample
// (4-byte length-prefixed NAL units, parameter sets kept apart in the
// sample's format description, as a decoder session takes them).
//
// On libavcodec with libx264 and libx265. Properties are set and read by
// their key texts; the supported-property map says which exist and which
// are read-only. Most take effect when the session is prepared; the rate
// properties (average bit rate, data-rate limits, quality) also change a
// running session: libx264 follows them between two frames, libx265 is
// rebuilt at the next frame, which then starts with an IDR picture. Like
// the decoders, libavcodec's encoders count as the accelerated path for the
// probe (usingHardwareAcceleratedVideoEncoder); the
// "UsingHardwareAcceleratedVideoEncoder" property tells the truth (false),
// so that what the streamer logs does not claim hardware it lacks.
// CompressionSessionOptions lets tests make a session say otherwise.
//
// Thread note: every call may come from any thread. encodeFrame copies the
// picture into the encoder's planar layout on the calling thread and queues
// it to the session's one worker thread, which codes it and calls the output
// callback, possibly before encodeFrame has returned; a full queue drops the
// frame (kVTEncodeInfo_FrameDropped). completeFrames and invalidate wait for
// the worker; after invalidate returns, nothing is called back. A callback
// must not call completeFrames; it may call invalidate, which then returns
// without waiting for the worker (the worker ends after the callback).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codecs/video_decompression_session.hpp"
#include "platform/media/four_char_code.hpp"
#include "platform/media/media_time.hpp"
#include "platform/media/pixel_buffer_fwd.hpp"
#include "platform/media/sample_buffer.hpp"

namespace qel::platform {
class VideoFormatDescription;
}  // namespace qel::platform

namespace qel::codecs {

// Property keys (their text is the key's name without its prefix).
inline constexpr std::string_view kVTCompressionPropertyKey_ProfileLevel = "ProfileLevel";
inline constexpr std::string_view kVTCompressionPropertyKey_H264EntropyMode = "H264EntropyMode";
inline constexpr std::string_view kVTCompressionPropertyKey_AllowFrameReordering = "AllowFrameReordering";
inline constexpr std::string_view kVTCompressionPropertyKey_RealTime = "RealTime";
inline constexpr std::string_view kVTCompressionPropertyKey_MaxFrameDelayCount = "MaxFrameDelayCount";
inline constexpr std::string_view kVTCompressionPropertyKey_ExpectedFrameRate = "ExpectedFrameRate";
inline constexpr std::string_view kVTCompressionPropertyKey_PrioritizeEncodingSpeedOverQuality =
    "PrioritizeEncodingSpeedOverQuality";
inline constexpr std::string_view kVTCompressionPropertyKey_AverageBitRate = "AverageBitRate";
inline constexpr std::string_view kVTCompressionPropertyKey_DataRateLimits = "DataRateLimits";
inline constexpr std::string_view kVTCompressionPropertyKey_Quality = "Quality";
inline constexpr std::string_view kVTCompressionPropertyKey_MaxKeyFrameInterval = "MaxKeyFrameInterval";
inline constexpr std::string_view kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration = "MaxKeyFrameIntervalDuration";
inline constexpr std::string_view kVTCompressionPropertyKey_AllowTemporalCompression = "AllowTemporalCompression";
inline constexpr std::string_view kVTCompressionPropertyKey_ColorPrimaries = "ColorPrimaries";
inline constexpr std::string_view kVTCompressionPropertyKey_TransferFunction = "TransferFunction";
inline constexpr std::string_view kVTCompressionPropertyKey_YCbCrMatrix = "YCbCrMatrix";
inline constexpr std::string_view kVTCompressionPropertyKey_HDRMetadataInsertionMode = "HDRMetadataInsertionMode";
inline constexpr std::string_view kVTCompressionPropertyKey_ContentLightLevelInfo = "ContentLightLevelInfo";
inline constexpr std::string_view kVTCompressionPropertyKey_MasteringDisplayColorVolume = "MasteringDisplayColorVolume";
inline constexpr std::string_view kVTCompressionPropertyKey_OutputBitDepth = "OutputBitDepth";
// Read-only.
inline constexpr std::string_view kVTCompressionPropertyKey_EncoderID = "EncoderID";
inline constexpr std::string_view kVTCompressionPropertyKey_UsingHardwareAcceleratedVideoEncoder =
    "UsingHardwareAcceleratedVideoEncoder";

// Property values.
inline constexpr std::string_view kVTProfileLevel_H264_High444Predictive_AutoLevel = "H264_High444Predictive_AutoLevel";
inline constexpr std::string_view kVTProfileLevel_HEVC_Main444_AutoLevel = "HEVC_Main444_AutoLevel";
inline constexpr std::string_view kVTProfileLevel_HEVC_Main44410_AutoLevel = "HEVC_Main44410_AutoLevel";
inline constexpr std::string_view kVTH264EntropyMode_CABAC = "CABAC";
inline constexpr std::string_view kVTH264EntropyMode_CAVLC = "CAVLC";
inline constexpr std::string_view kVTHDRMetadataInsertionMode_Auto = "Auto";
inline constexpr std::string_view kVTHDRMetadataInsertionMode_None = "None";

// Format-description extensions of an HDR stream: the 24-byte mastering
// display and 4-byte content light level payloads the session was given.
inline constexpr std::string_view kCMFormatDescriptionExtension_MasteringDisplayColorVolume =
    "kCMFormatDescriptionExtension_MasteringDisplayColorVolume";
inline constexpr std::string_view kCMFormatDescriptionExtension_ContentLightLevelInfo =
    "kCMFormatDescriptionExtension_ContentLightLevelInfo";

// A setter's answer for a property that exists but cannot be written. It
// shares its value with kVTPropertyNotSupportedErr, as the encoder's callers
// expect it: both mean "this session will not take the value".
inline constexpr OSStatus kVTPropertyReadOnlyErr = -12900;

// Integers, Booleans, texts, numbers, number arrays (DataRateLimits) and
// byte payloads (the HDR metadata).
using CompressionPropertyValue =
    std::variant<bool, std::int64_t, std::string, double, std::vector<double>, std::vector<std::uint8_t>>;

enum class PropertyReadWriteStatus : std::uint8_t { readWrite, readOnly };
using SupportedPropertyDictionary = std::map<std::string, PropertyReadWriteStatus, std::less<>>;

enum class EncoderSpecification : std::uint8_t {
  enableHardwareAcceleratedVideoEncoder,
  requireHardwareAcceleratedVideoEncoder,
};

using EncodeInfoFlags = std::uint32_t;
inline constexpr EncodeInfoFlags kVTEncodeInfo_Asynchronous = 1;
inline constexpr EncodeInfoFlags kVTEncodeInfo_FrameDropped = 2;

struct EncodeFrameOptions {
  bool forceKeyFrame = false;  // code the frame as an IDR picture
};

struct EncodedSample {
  std::vector<std::uint8_t> data;  // NAL units, each after its 4-byte big-endian length
  std::shared_ptr<const platform::VideoFormatDescription> formatDescription;
  platform::MediaTime presentationTimeStamp;
  bool isKeyframe = false;
};

// One coded frame as the streamer's output callback receives it: the sample
// buffer (length-prefixed data, format description with the parameter sets,
// timing) and its not-sync attachment (true for a frame that depends on
// others; a keyframe leaves it false).
struct CompressedSampleBuffer {
  platform::SampleBuffer sample;
  bool notSync = false;
};

// The plain output callback of the streamer's sessions: its context, the
// caller's reference of the frame, the status, the info flags and the
// sample (null for an error or a dropped frame).
using VTCompressionOutputCallback = void (*)(void* outputCallbackRefCon, std::uint64_t sourceFrameRefCon,
                                             OSStatus status, EncodeInfoFlags infoFlags,
                                             const CompressedSampleBuffer* sampleBuffer);
struct CompressionOutputCallbackRecord {
  VTCompressionOutputCallback callback = nullptr;
  void* refCon = nullptr;
};

struct CompressionSessionOptions {
  enum class HardwareAnswer : std::uint8_t { yes, no, unreported, refused };
  HardwareAnswer hardware = HardwareAnswer::yes;
  // Frames waiting for the worker before encodeFrame drops one.
  std::size_t queueCapacity = 8;
};

// What the library was actually opened with, read back from it; for tests
// and logs. libraryOptions is the encoder's own record of the settings it
// really uses after its presets and checks ("cabac" "1", "keyint" "30", ...),
// taken from its first keyframe; empty until then.
struct CompressionEffectiveSettings {
  std::string encoder;  // "libx264" or "libx265"
  std::string profile;
  std::string preset;
  std::string tune;
  std::optional<double> crf;    // constant-quality factor, when quality rules
  std::int64_t bitRate = 0;     // ABR target, bits per second (0: none)
  std::int64_t maxRate = 0;     // VBV maximum, bits per second (0: none)
  std::int64_t bufferSize = 0;  // VBV buffer, bits (0: none)
  int gopSize = 0;              // frames between keyframes (1: intra only)
  int lookahead = 0;            // rate-control lookahead, frames
  int bitDepth = 8;
  std::string pixelFormat;  // libavutil's name ("yuv420p", "yuv422p10le", ...)
  int colourPrimaries = 2;
  int transferCharacteristics = 2;
  int matrixCoefficients = 2;
  bool fullRange = false;
  double frameRate = 0;
  // The most frames the library held at once before giving one back, less one.
  int largestDelay = 0;
  std::map<std::string, std::string, std::less<>> libraryOptions;
};

class VideoCompressionSession {
 public:
  using OutputCallback = std::function<void(OSStatus status, std::optional<EncodedSample> sample)>;

  // A session coding width × height pictures of `sourcePixelFormat` (a
  // bi-planar Y'CbCr format) as 'avc1' or 'hvc1'. Errors:
  // kVTCouldNotFindVideoEncoderErr (no such encoder, or hardware demanded
  // and refused), kVTParameterErr (a size or format the encoders cannot take).
  static std::expected<std::unique_ptr<VideoCompressionSession>, OSStatus> create(
      std::int32_t width, std::int32_t height, platform::FourCharCode codecType, EncoderSpecification requirement,
      platform::FourCharCode sourcePixelFormat, OutputCallback callback, CompressionSessionOptions options = {});
  // The same with the streamer's plain callback.
  static std::expected<std::unique_ptr<VideoCompressionSession>, OSStatus> create(
      std::int32_t width, std::int32_t height, platform::FourCharCode codecType, EncoderSpecification requirement,
      platform::FourCharCode sourcePixelFormat, CompressionOutputCallbackRecord callback,
      CompressionSessionOptions options = {});

  virtual ~VideoCompressionSession() = default;

  // kVTPropertyNotSupportedErr for an unknown key or a value of the wrong
  // kind, kVTPropertyReadOnlyErr for a read-only key, kVTParameterErr for a
  // value the encoder cannot take, or for a key that cannot change once the
  // session is prepared.
  virtual OSStatus setProperty(std::string_view key, CompressionPropertyValue value) = 0;
  // The property's current value; no value for an unknown or unset key.
  virtual std::optional<CompressionPropertyValue> copyProperty(std::string_view key) const = 0;
  virtual SupportedPropertyDictionary supportedProperties() const = 0;
  virtual OSStatus prepareToEncodeFrames() = 0;
  // Queues a frame under `sourceFrameRefCon` (given back with its output);
  // `infoFlags` (may be null) receives kVTEncodeInfo_Asynchronous, or
  // kVTEncodeInfo_FrameDropped when the queue is full (no callback then).
  virtual OSStatus encodeFrame(const platform::PixelBuffer& picture, platform::MediaTime presentationTimeStamp,
                               platform::MediaTime duration, EncodeFrameOptions options,
                               std::uint64_t sourceFrameRefCon, EncodeInfoFlags* infoFlags) = 0;
  OSStatus encodeFrame(const platform::PixelBuffer& picture, platform::MediaTime presentationTimeStamp,
                       platform::MediaTime duration) {
    return encodeFrame(picture, presentationTimeStamp, duration, {}, 0, nullptr);
  }
  // Codes every frame still held and answers it before returning.
  virtual OSStatus completeFrames() = 0;
  virtual std::optional<bool> usingHardwareAcceleratedVideoEncoder() const = 0;
  virtual std::optional<CompressionEffectiveSettings> effectiveSettings() const { return std::nullopt; }
  virtual void invalidate() = 0;
};

}  // namespace qel::codecs
