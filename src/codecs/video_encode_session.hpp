// A general video encode session on libavcodec: H.264 (libx264), HEVC 8 and
// 10 bit (libx265) and AV1 (libsvtav1), 4:2:0, low latency (no frame
// reordering), a target bit rate, a keyframe interval or every frame a
// keyframe, colour tags and, for HEVC, the static HDR SEI messages. The
// caller draws each picture straight into the encoder's frame, and may ask
// for a keyframe on any frame.
//
// Output units are what the sending side transmits: Annex B access units
// (parameter sets in front of every keyframe) for H.264 and HEVC, temporal
// units of OBUs with size fields, a temporal delimiter first, for AV1.
//
// Beside it the compression session (video_compression_session.hpp) keeps
// serving the hardware probe with its own shape.
//
// Thread note: one caller at a time; the encoder's own threads stay inside.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoder_hdr_metadata.hpp"

namespace qel::codecs {

enum class EncodeCodec : std::uint8_t { h264, hevc, av1 };

std::string_view encodeCodecName(EncodeCodec codec);  // "h264", "hevc", "av1"
std::optional<EncodeCodec> encodeCodecNamed(std::string_view name);

struct VideoEncodeSettings {
  EncodeCodec codec = EncodeCodec::h264;
  int width = 0;  // even
  int height = 0;
  int frameRateNumerator = 30;
  int frameRateDenominator = 1;
  int bitDepth = 8;                // 8, or 10 for HEVC and AV1
  std::int64_t bitrate = 4000000;  // bits per second
  int keyframeInterval = 0;        // frames; 0: only the first frame
  bool allIntra = false;           // every frame a keyframe, whatever the interval
  int threads = 1;                 // encoder threads, at most the cores the process may use; 0: all of those
  // Colour as H.273 code points.
  int colourPrimaries = 1;
  int transferCharacteristics = 1;
  int matrixCoefficients = 1;
  std::optional<core::EncoderHDRMetadata> hdr;  // HEVC only (written into every keyframe)
};

// One writable plane of the picture to encode: 8-bit samples, or 16-bit
// little-endian containers at 10 bits.
struct EncodePlane {
  std::uint8_t* data = nullptr;
  std::ptrdiff_t stride = 0;
  int width = 0;
  int height = 0;
};

struct EncodedVideoUnit {
  std::vector<std::uint8_t> data;
  bool isKeyframe = false;
  std::int64_t frameNumber = 0;  // the number the picture was given
};

class VideoEncodeSession {
 public:
  using Draw = std::function<void(const std::array<EncodePlane, 3>& planes)>;

  // Errors name the encoder and why it refused ("libx265 is missing",
  // "libx264 cannot code 10-bit pictures", "cannot open libsvtav1: ...").
  static std::expected<std::unique_ptr<VideoEncodeSession>, std::string> create(const VideoEncodeSettings& settings);
  ~VideoEncodeSession();
  VideoEncodeSession(const VideoEncodeSession&) = delete;
  VideoEncodeSession& operator=(const VideoEncodeSession&) = delete;

  const VideoEncodeSettings& settings() const { return settings_; }

  // Draws picture `frameNumber` through `draw` and codes it; a keyframe when
  // `forceKeyframe` (for AV1 by a new encoder, after the old one's last
  // units). Returns the units the encoder finished meanwhile.
  std::expected<std::vector<EncodedVideoUnit>, std::string> encode(std::int64_t frameNumber, bool forceKeyframe,
                                                                   const Draw& draw);
  // Codes every picture still held.
  std::expected<std::vector<EncodedVideoUnit>, std::string> flush();

 private:
  struct State;
  explicit VideoEncodeSession(VideoEncodeSettings settings, std::unique_ptr<State> state);
  std::expected<std::vector<EncodedVideoUnit>, std::string> drain();

  VideoEncodeSettings settings_;
  std::unique_ptr<State> state_;
};

}  // namespace qel::codecs
