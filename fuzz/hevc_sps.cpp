// HEVC sequence parameter sets from received keyframes: the parse always
// ends (hostile counts are refused rather than looped over), its values
// map to extensions, and a format description made with the unit as SPS
// either fails cleanly or carries a size within the picture limits.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_target.hpp"
#include "codecs/format_description_builder.hpp"
#include "codecs/hevc_sps_parser.hpp"
#include "fuzz_support.hpp"
#include "platform/media/pixel_format.hpp"

using namespace qel;

QEL_FUZZ_TARGET(hevc_sps, bytes, size) {
  const std::span<const std::uint8_t> unit(bytes, size);
  if (const auto info = codecs::NALUParser::parseHEVCSPS(unit)) {
    (void)codecs::NALUParser::formatDescriptionExtensions(*info);
  }
  if (size < 1) return 0;
  const std::vector<codecs::NALUnit> sets{
      {32, {0x40, 0x01, 0x0C}, true},
      {33, std::vector<std::uint8_t>(unit.begin(), unit.end()), true},
      {34, {0x44, 0x01, 0xC1}, true},
  };
  if (const auto description = codecs::NALUParser::createFormatDescription(sets, codecs::NALCodec::hevc)) {
    const auto dimensions = description->dimensions();
    fuzz::require(dimensions.width >= 1 && dimensions.width <= platform::kMaximumPixelDimension);
    fuzz::require(dimensions.height >= 1 && dimensions.height <= platform::kMaximumPixelDimension);
    fuzz::require(description->hevcParameterSetAtIndex(1).has_value());
  }
  return 0;
}
