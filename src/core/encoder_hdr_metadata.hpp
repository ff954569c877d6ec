// HDR static metadata as an HEVC encoder embeds it: content light levels and
// the mastering display colour volume in the integer units of the SEI
// messages (primaries in green, blue, red order).
#pragma once

#include <cstdint>

namespace qel::core {

struct EncoderHDRMetadata {
  std::uint16_t maxContentLightLevel = 0;       // MaxCLL, cd/m²
  std::uint16_t maxFrameAverageLightLevel = 0;  // MaxFALL, cd/m²
  std::uint32_t maxMasteringLuminance = 0;      // whole cd/m² (not the 0.0001 unit of the minimum)
  std::uint32_t minMasteringLuminance = 0;      // 0.0001 cd/m²
  // Chromaticities in 0.00002 units.
  std::uint16_t greenPrimaryX = 0;
  std::uint16_t greenPrimaryY = 0;
  std::uint16_t bluePrimaryX = 0;
  std::uint16_t bluePrimaryY = 0;
  std::uint16_t redPrimaryX = 0;
  std::uint16_t redPrimaryY = 0;
  std::uint16_t whitePointX = 0;
  std::uint16_t whitePointY = 0;

  // 1000-nit masters on BT.2020 and Display P3 primaries with a D65 white;
  // each built once on first use and shared.
  static const EncoderHDRMetadata& defaultBT2020();
  static const EncoderHDRMetadata& defaultDisplayP3();

  // The maximum in the 0.0001 cd/m² unit the SEI message wants, saturating
  // at the largest 32-bit value (a maximum above 429496 cd/m²).
  std::uint32_t maxMasteringLuminanceUnits() const;

  friend bool operator==(const EncoderHDRMetadata&, const EncoderHDRMetadata&) = default;
};

}  // namespace qel::core
