// The video formats the codec layer can decode in hardware-accelerated form,
// as a codec, chroma and bit depth triple. Viewers advertise sets of these;
// only formats of the fixed candidate list are ever accepted.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/json.hpp"

namespace qel::codecs {

struct HardwareVideoFormat {
  std::string codec;   // "h264" or "hevc"
  std::string chroma;  // "4:2:0", "4:2:2" or "4:4:4"
  int bitDepth = 8;    // 8 or 10

  friend bool operator==(const HardwareVideoFormat&, const HardwareVideoFormat&) = default;

  // Keys "codec", "chroma", "bitDepth"; all three required.
  platform::Json toJson() const;
  static platform::JsonResult<HardwareVideoFormat> fromJson(const platform::Json& value, std::string_view path = {});
};

struct HardwareVideoFormats {
  // The seven formats the codec layer knows, most common first; built once.
  static const std::vector<HardwareVideoFormat>& candidates();
};

}  // namespace qel::codecs

template <>
struct std::hash<qel::codecs::HardwareVideoFormat> {
  std::size_t operator()(const qel::codecs::HardwareVideoFormat& format) const noexcept;
};
