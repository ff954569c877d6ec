#include "codecs/hardware_video_format.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::codecs {

platform::Json HardwareVideoFormat::toJson() const {
  return platform::Json{{"codec", codec}, {"chroma", chroma}, {"bitDepth", bitDepth}};
}

platform::JsonResult<HardwareVideoFormat> HardwareVideoFormat::fromJson(const platform::Json& value,
                                                                        std::string_view path) {
  HardwareVideoFormat format;
  platform::JsonObjectReader reader(value, path);
  reader.required("codec", platform::jsonString, format.codec);
  reader.required("chroma", platform::jsonString, format.chroma);
  reader.required("bitDepth", platform::jsonInteger<int>, format.bitDepth);
  return reader.finish(std::move(format));
}

const std::vector<HardwareVideoFormat>& HardwareVideoFormats::candidates() {
  static const std::vector<HardwareVideoFormat> formats{
      {"h264", "4:2:0", 8}, {"hevc", "4:2:0", 8},  {"hevc", "4:2:0", 10}, {"hevc", "4:2:2", 10},
      {"h264", "4:4:4", 8}, {"hevc", "4:4:4", 10}, {"hevc", "4:4:4", 8},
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
