// What the scopes can read from decoded pictures, and how pixel formats
// classify for them.
#pragma once

#include <cstdint>
#include <optional>

#include "core/codec_vocabulary.hpp"
#include "platform/media/four_char_code.hpp"

namespace qel::color {

class ScopeSample {
 public:
  enum class Kind : std::uint8_t {
    codedLuma,    // a Y'CbCr picture whose coded luma of some depth is sampled
    rgb,          // an RGB picture: coded luma does not exist
    unavailable,  // a pixel format the scopes do not understand
  };

  static constexpr ScopeSample codedLuma(int depth) { return ScopeSample(Kind::codedLuma, depth); }
  static constexpr ScopeSample rgb() { return ScopeSample(Kind::rgb, 0); }
  static constexpr ScopeSample unavailable() { return ScopeSample(Kind::unavailable, 0); }

  constexpr Kind kind() const { return kind_; }
  constexpr bool isCodedLuma() const { return kind_ == Kind::codedLuma; }
  constexpr std::optional<int> codedLumaDepth() const {
    return isCodedLuma() ? std::optional<int>(depth_) : std::nullopt;
  }

  friend constexpr bool operator==(const ScopeSample&, const ScopeSample&) = default;

 private:
  constexpr ScopeSample(Kind kind, int depth) : kind_(kind), depth_(depth) {}
  Kind kind_;
  int depth_;  // 0 unless coded luma, so equality compares depths only there
};

// codedLuma 8 for the 8-bit Y'CbCr formats ('420v' ... 'y420'), codedLuma 10
// for the 10-bit ones ('x420' ... 'v210'), rgb for 'BGRA', 'RGBA', 'RGhA',
// 'l10r' and 32-bit ARGB, unavailable for anything else.
ScopeSample pixelFormatTraits(platform::FourCharCode pixelFormat);

// The range a Y'CbCr pixel format implies; absent for any other format,
// RGB included.
std::optional<core::SignalRange> formatRange(platform::FourCharCode pixelFormat);

}  // namespace qel::color
