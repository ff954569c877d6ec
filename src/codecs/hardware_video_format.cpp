#include "codecs/hardware_video_format.hpp"

namespace qel::codecs {

platform::Json HardwareVideoFormat::toJson() const {
  return platform::Json{{"codec", codec}, {"chroma", chroma}, {"bitDepth", bitDepth}};
}

platform::JsonResult<HardwareVideoFormat> HardwareVideoFormat::fromJson(const platform::Json& value,
                                                                        std::string_view path) {
  if (auto object = platform::requireJsonObject(value, path); !object) return std::unexpected(object.error());
  auto codec = platform::requiredJsonMember(value, path, "codec", platform::jsonString);
  if (!codec) return std::unexpected(codec.error());
  auto chroma = platform::requiredJsonMember(value, path, "chroma", platform::jsonString);
  if (!chroma) return std::unexpected(chroma.error());
  auto bitDepth = platform::requiredJsonMember(value, path, "bitDepth", platform::jsonInteger<int>);
  if (!bitDepth) return std::unexpected(bitDepth.error());
  return HardwareVideoFormat{std::move(*codec), std::move(*chroma), *bitDepth};
}

const std::vector<HardwareVideoFormat>& HardwareVideoFormats::candidates() {
  static const std::vector<HardwareVideoFormat> formats{
      {"h264", "4:2:0", 8},  {"hevc", "4:2:0", 8},  {"hevc", "4:2:0", 10}, {"hevc", "4:2:2", 10},
      {"h264", "4:4:4", 8},  {"hevc", "4:4:4", 10}, {"hevc", "4:4:4", 8},
  };
  return formats;
}

}  // namespace qel::codecs

std::size_t std::hash<qel::codecs::HardwareVideoFormat>::operator()(
    const qel::codecs::HardwareVideoFormat& format) const noexcept {
  // Boost-style combining: cheap, and distinct field orders hash apart.
  std::size_t seed = std::hash<std::string>{}(format.codec);
  auto combine = [&seed](std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); };
  combine(std::hash<std::string>{}(format.chroma));
  combine(std::hash<int>{}(format.bitDepth));
  return seed;
}
