// Coded video for tests and benchmarks: a small moving pattern with the
// frame number burnt into the top rows as a block code, encoded through
// libavcodec with the encoders a sender uses (libx264, libx265, libaom-av1,
// libsvtav1), with VUI colour and, for HEVC, HDR SEI messages.
//
// Material is made on first use and kept for the rest of the process, so a
// suite pays for each clip once however many tests read it. Beside the
// clips stand the two things tests compare against: libavcodec's own decode
// of a clip (the reference pictures, sample for sample) and a reader of the
// burnt-in frame number, for pictures of either kind.
//
// Thread note: videoMaterial() and referenceDecode() may be called from any
// thread; each clip is made once under one lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/media/pixel_buffer_fwd.hpp"

namespace qel::test_support {

enum class MaterialEncoder : std::uint8_t { x264, x265, aom, svtav1 };
enum class MaterialChroma : std::uint8_t { monochrome, yuv420, yuv422, yuv444 };

// Colour as code points of H.273 (the numbers both SPS VUI and AV1 use).
struct MaterialColour {
  int primaries = 1;  // BT.709
  int transfer = 1;
  int matrix = 1;
  bool fullRange = false;
  // chroma_sample_loc_type 0..5, or -1 to leave it unsignalled.
  int chromaLocation = -1;
  bool operator==(const MaterialColour&) const = default;
};

// Static HDR metadata in the layout of the HEVC SEI messages (big-endian):
// the 24-byte mastering display colour volume and the 4-byte content light
// level. x265 writes them into every keyframe.
struct MaterialHdr {
  std::array<std::uint16_t, 6> displayPrimariesGBR{};  // x, y of green, blue, red in 0.00002
  std::array<std::uint16_t, 2> whitePoint{};
  std::uint32_t maxLuminance = 0;  // 0.0001 cd/m²
  std::uint32_t minLuminance = 0;
  std::uint16_t maxContentLightLevel = 0;
  std::uint16_t maxFrameAverageLightLevel = 0;
  bool operator==(const MaterialHdr&) const = default;

  std::array<std::uint8_t, 24> masteringDisplayPayload() const;
  std::array<std::uint8_t, 4> contentLightLevelPayload() const;
};

// The BT.2020 / D65 / 1000 cd/m² mastering volume of a typical PQ grade.
MaterialHdr typicalHdr10();

struct VideoMaterialSpec {
  MaterialEncoder encoder = MaterialEncoder::x264;
  MaterialChroma chroma = MaterialChroma::yuv420;
  int bitDepth = 8;
  int width = 160;  // 90 rows make the encoders crop: 96 or 92 coded
  int height = 90;
  int frameCount = 10;
  int keyframeInterval = 0;  // 0: only the first frame is a keyframe
  int bFrames = 0;           // frames reordered (H.264 and HEVC only)
  // HEVC: non-reference B-frames in a second temporal sub-layer, coded as
  // TSA_N units (needs bFrames).
  bool temporalLayers = false;
  int frameRate = 30;
  MaterialColour colour{};
  std::optional<MaterialHdr> hdr;  // HEVC only
  bool operator==(const VideoMaterialSpec&) const = default;

  std::string name() const;  // for test names and logs: "hevc-422-10"
};

// One coded access unit (H.264, HEVC: Annex B with start codes, parameter
// sets in front of keyframes) or temporal unit (AV1: OBUs with size fields),
// in decode order.
struct EncodedUnit {
  std::vector<std::uint8_t> data;
  bool isKeyframe = false;
  std::int64_t pts = 0;  // the source frame number
};

struct VideoMaterial {
  VideoMaterialSpec spec;
  std::vector<EncodedUnit> units;
  std::string error;  // empty when every frame was coded
};

// The clip for these settings, made once per process. A missing encoder,
// or one that refuses them, leaves `error` set (and usually no units).
const VideoMaterial& videoMaterial(const VideoMaterialSpec& spec);

// Frequently used specs.
namespace materials {
VideoMaterialSpec h264(MaterialChroma chroma = MaterialChroma::yuv420);
VideoMaterialSpec h264WithBFrames();
VideoMaterialSpec hevc(MaterialChroma chroma, int bitDepth);
// HEVC Main 10 with BT.2020 primaries and matrix, PQ, left chroma siting
// and both HDR SEI messages.
VideoMaterialSpec hevcPq();
// HEVC with three B-frames in a second temporal sub-layer.
VideoMaterialSpec hevcTemporalLayers();
VideoMaterialSpec aom(MaterialChroma chroma, int bitDepth);
VideoMaterialSpec svtav1();
}  // namespace materials

// A decoded picture as planar samples (one value per sample, whatever the
// bit depth), cropped to the picture size.
struct ReferencePicture {
  int width = 0;
  int height = 0;
  int bitDepth = 8;
  MaterialChroma chroma = MaterialChroma::yuv420;
  int chromaWidth = 0;  // 0 for monochrome
  int chromaHeight = 0;
  std::array<std::vector<std::uint16_t>, 3> planes;  // Y', Cb, Cr
  // Colour as the decoder reported it on the frame (H.273 code points; 2
  // unspecified), -1 for an unspecified chroma location.
  int primaries = 2;
  int transfer = 2;
  int matrix = 2;
  bool fullRange = false;
  int chromaLocation = -1;
  std::optional<std::array<std::uint8_t, 24>> masteringDisplay;  // SEI layout
  std::optional<std::array<std::uint8_t, 4>> contentLightLevel;
};

// libavcodec's own decode of a clip (h264, hevc, libdav1d; one thread),
// every picture in output order; made once per clip. Empty when the
// decoder is missing.
const std::vector<ReferencePicture>& referenceDecode(const VideoMaterial& material);

// The burnt-in frame number of a picture: from a decoded pixel buffer
// (8-bit or 10-bit bi-planar) or a reference picture. No value when the
// block code cannot be read (too small a picture).
std::optional<std::uint32_t> readFrameNumber(const platform::PixelBuffer& picture);
std::optional<std::uint32_t> readFrameNumber(const ReferencePicture& picture);

// The burnt-in frame number with the check byte below it, from a decoded
// pixel buffer; `checkRight` false when the two disagree (a damaged or
// mixed-up picture). No value when the code cannot be read.
struct CheckedFrameNumber {
  std::uint32_t number = 0;
  bool checkRight = false;
};
std::optional<CheckedFrameNumber> readCheckedFrameNumber(const platform::PixelBuffer& picture);

// A unit's NAL units with 4-byte big-endian lengths instead of start codes.
std::vector<std::uint8_t> annexBToLengthPrefixed(std::span<const std::uint8_t> annexB);

// The parameter-set NAL units of an Annex B keyframe, without start codes
// (VPS, SPS, PPS for HEVC; SPS, PPS for H.264), in stream order.
std::vector<std::vector<std::uint8_t>> parameterSetsOf(std::span<const std::uint8_t> annexB, bool hevc);

// The clip as an elementary stream file that the ffmpeg program reads
// (Annex B for H.264 and HEVC, low-overhead OBUs for AV1).
void writeElementaryStream(const VideoMaterial& material, const std::filesystem::path& path);

}  // namespace qel::test_support
