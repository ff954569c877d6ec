/*
 * Supplies two ready-made sets of mastering values and converts the mastering peak to the unit of
 * the SEI message. One builder fixes the light levels and white point and takes only the
 * primaries, so the two sets cannot drift apart elsewhere.
 */
#include "core/encoder_hdr_metadata.hpp"

#include <algorithm>
#include <limits>

namespace qel::core {

namespace {

// Both constants describe the same 1000-nit, 0.005-nit D65 master; only the
// primaries differ.
constexpr EncoderHDRMetadata thousandNitMaster(std::uint16_t greenX, std::uint16_t greenY, std::uint16_t blueX,
                                               std::uint16_t blueY, std::uint16_t redX, std::uint16_t redY) {
  // The minimum of 50 is 50 × 0.0001 = 0.005 cd/m²; the white point is 15635 × 0.00002 = 0.3127
  // and 16450 × 0.00002 = 0.3290.
  return EncoderHDRMetadata{
      .maxContentLightLevel = 1000,
      .maxFrameAverageLightLevel = 400,
      .maxMasteringLuminance = 1000,
      .minMasteringLuminance = 50,
      .greenPrimaryX = greenX,
      .greenPrimaryY = greenY,
      .bluePrimaryX = blueX,
      .bluePrimaryY = blueY,
      .redPrimaryX = redX,
      .redPrimaryY = redY,
      .whitePointX = 15635,
      .whitePointY = 16450,
  };
}

}  // namespace

const EncoderHDRMetadata& EncoderHDRMetadata::defaultBT2020() {
  static const EncoderHDRMetadata metadata = thousandNitMaster(8500, 39850, 6550, 2300, 35400, 14600);
  return metadata;
}

const EncoderHDRMetadata& EncoderHDRMetadata::defaultDisplayP3() {
  static const EncoderHDRMetadata metadata = thousandNitMaster(13250, 34500, 7500, 3000, 34000, 16000);
  return metadata;
}

std::uint32_t EncoderHDRMetadata::maxMasteringLuminanceUnits() const {
  // Widened before multiplying, since a 32-bit product would wrap: 429497 gives 4294970000, just
  // past the 32-bit maximum, and is clamped.
  const std::uint64_t units = std::uint64_t{maxMasteringLuminance} * 10000u;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(units, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace qel::core
