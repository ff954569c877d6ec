/*
 * Derives platform values from a codec, chroma and bit depth triple, and holds the fixed candidate
 * list. The derivations accept any triple, falling back to 4:2:0, 8-bit or HEVC values for what
 * they don't recognise, so they don't tell whether a format is supported; membership in candidates
 * does.
 */
#include "codecs/hardware_video_format.hpp"

#include "codecs/video_format_sps.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::codecs {

using platform::fourCC;

platform::FourCharCode HardwareVideoFormat::codecType() const {
  return codec == "h264" ? fourCC("avc1") : fourCC("hvc1");
}

int HardwareVideoFormat::chromaFormatIdc() const {
  if (chroma == "4:4:4") return 3;
  if (chroma == "4:2:2") return 2;
  return 1;
}

platform::FourCharCode HardwareVideoFormat::pixelFormat() const {
  if (bitDepth == 10) {
    if (chroma == "4:4:4") return fourCC("x444");
    if (chroma == "4:2:2") return fourCC("x422");
    return fourCC("x420");
  }
  // 8-bit 4:2:2 has no case of its own and ends up as 420v; among the candidates 4:2:2 occurs only
  // at 10 bits.
  if (bitDepth == 8 && chroma == "4:4:4") return fourCC("444v");
  return fourCC("420v");
}

std::string_view HardwareVideoFormat::profileLevel() const {
  if (codec == "h264") {
    // H.264 ignores the bit depth here; only 4:4:4 needs a different profile.
    return chroma == "4:4:4" ? std::string_view("H264_High444Predictive_AutoLevel")
                             : kVTProfileLevel_H264_High_AutoLevel;
  }
  if (chroma == "4:4:4") {
    if (bitDepth == 10) return "HEVC_Main44410_AutoLevel";
    if (bitDepth == 8) return "HEVC_Main444_AutoLevel";
    return kVTProfileLevel_HEVC_Main_AutoLevel;
  }
  if (bitDepth == 10)
    return chroma == "4:2:2" ? kVTProfileLevel_HEVC_Main42210_AutoLevel : kVTProfileLevel_HEVC_Main10_AutoLevel;
  return kVTProfileLevel_HEVC_Main_AutoLevel;
}

// An SPS that can't be parsed counts as no match. It is parsed as this format's own codec, so the
// caller must pass one of that codec.
bool HardwareVideoFormat::matches(std::span<const std::uint8_t> sps) const {
  const auto format = VideoFormatSPS::parse(sps, codec);
  return format && format->chromaFormatIdc == chromaFormatIdc() && format->bitDepth == bitDepth;
}

platform::Json HardwareVideoFormat::toJson() const {
  return platform::Json{{"codec", codec}, {"chroma", chroma}, {"bit_depth", bitDepth}};
}

// Checks only that the keys are there with the right types. A triple outside the candidates is
// still returned, so callers must test for membership themselves.
platform::JsonResult<HardwareVideoFormat> HardwareVideoFormat::fromJson(const platform::Json& value,
                                                                        std::string_view path) {
  HardwareVideoFormat format;
  platform::JsonObjectReader reader(value, path);
  reader.required("codec", platform::jsonString, format.codec);
  reader.required("chroma", platform::jsonString, format.chroma);
  reader.required("bit_depth", platform::jsonInteger<int>, format.bitDepth);
  return reader.finish(std::move(format));
}

const std::vector<HardwareVideoFormat>& HardwareVideoFormats::candidates() {
  // The order carries through to decodable and encodable, which filter this list or the samples
  // that parallel it.
  static const std::vector<HardwareVideoFormat> formats{
      {"h264", "4:2:0", 8}, {"hevc", "4:2:0", 8},  {"hevc", "4:2:0", 10}, {"hevc", "4:2:2", 10},
      {"h264", "4:4:4", 8}, {"hevc", "4:4:4", 10}, {"hevc", "4:4:4", 8},
  };
  return formats;
}

}  // namespace qel::codecs

// Covers the same three fields as operator==, so equal formats hash alike. A field added to the
// struct may be left out here, but one that equality ignores must not be added.
std::size_t std::hash<qel::codecs::HardwareVideoFormat>::operator()(
    const qel::codecs::HardwareVideoFormat& format) const noexcept {
  // Boost-style combining: cheap, and distinct field orders hash apart.
  std::size_t seed = std::hash<std::string>{}(format.codec);
  auto combine = [&seed](std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); };
  combine(std::hash<std::string>{}(format.chroma));
  combine(std::hash<int>{}(format.bitDepth));
  return seed;
}
