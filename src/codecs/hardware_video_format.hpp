// The video formats the system considers for hardware coding, as a codec,
// chroma and bit depth triple, with the platform values derived from one.
// Viewers advertise sets of these; only formats of the fixed candidate
// list are ever accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/json.hpp"
#include "platform/media/four_char_code.hpp"

namespace qel::codecs {

// Encoder profile-level values.
inline constexpr std::string_view kVTProfileLevel_H264_High_AutoLevel = "H264_High_AutoLevel";
inline constexpr std::string_view kVTProfileLevel_HEVC_Main_AutoLevel = "HEVC_Main_AutoLevel";
inline constexpr std::string_view kVTProfileLevel_HEVC_Main10_AutoLevel = "HEVC_Main10_AutoLevel";
inline constexpr std::string_view kVTProfileLevel_HEVC_Main42210_AutoLevel = "HEVC_Main42210_AutoLevel";

struct HardwareVideoFormat {
  std::string codec;   // "h264" or "hevc"
  std::string chroma;  // "4:2:0", "4:2:2" or "4:4:4"
  int bitDepth = 8;    // 8 or 10

  friend bool operator==(const HardwareVideoFormat&, const HardwareVideoFormat&) = default;

  // 'avc1' for "h264", 'hvc1' for any other codec.
  platform::FourCharCode codecType() const;
  // 3 for "4:4:4", 2 for "4:2:2", 1 for anything else.
  int chromaFormatIdc() const;
  // The bi-planar video-range format a decoder delivers it in: '420v',
  // '444v', 'x420', 'x422' or 'x444' ('420v' for depths other than 8 and 10).
  platform::FourCharCode pixelFormat() const;
  // The encoder's profile-level value.
  std::string_view profileLevel() const;
  // Whether the SPS NAL unit reads as this format's chroma format and depth.
  bool matches(std::span<const std::uint8_t> sps) const;

  // Keys "codec", "chroma", "bit_depth"; all three required.
  platform::Json toJson() const;
  static platform::JsonResult<HardwareVideoFormat> fromJson(const platform::Json& value, std::string_view path = {});
};

// One small coded frame of a candidate format, for the decode probes: a
// 640 x 360 intra picture with its parameter sets.
struct VideoFormatProbeSample {
  HardwareVideoFormat format;
  // SPS and PPS (H.264) or VPS, SPS and PPS (HEVC), each with its NAL
  // header and without start code.
  std::vector<std::vector<std::uint8_t>> parameterSets;
  // The frame's NAL units, each after a 4-byte big-endian length.
  std::vector<std::uint8_t> avcc;

  friend bool operator==(const VideoFormatProbeSample&, const VideoFormatProbeSample&) = default;

  // The parameter sets and the frame's units, each after 00 00 00 01; empty
  // when a length in `avcc` is 0 or runs past its end.
  std::vector<std::uint8_t> annexB() const;
};

struct HardwareVideoFormats {
  // The seven formats the codec layer knows, most common first; built once.
  static const std::vector<HardwareVideoFormat>& candidates();
  // One sample per candidate, in the candidates' order; built once from
  // the embedded Base64 constants.
  static const std::vector<VideoFormatProbeSample>& probeSamples();
};

}  // namespace qel::codecs

template <>
struct std::hash<qel::codecs::HardwareVideoFormat> {
  std::size_t operator()(const qel::codecs::HardwareVideoFormat& format) const noexcept;
};
