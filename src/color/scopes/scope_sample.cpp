/*
 * Classifies pixel formats by looking their codes up in fixed lists. Two independent lookups work
 * side by side: one gives the kind of sample and its depth, the other the range. Each coded-luma
 * format stands in exactly one of the two range lists, and the RGB formats stand in neither.
 */
#include "color/scopes/scope_sample.hpp"

#include <algorithm>
#include <array>

#include "platform/media/pixel_format.hpp"

namespace qel::color {
namespace {

using platform::fourCC;

constexpr std::array<platform::FourCharCode, 9> kCodedLuma8{
    fourCC("420v"), fourCC("420f"), fourCC("422v"), fourCC("422f"), fourCC("444v"),
    fourCC("444f"), fourCC("2vuy"), fourCC("yuvf"), fourCC("y420"),
};
constexpr std::array<platform::FourCharCode, 7> kCodedLuma10{
    fourCC("x420"), fourCC("xf20"), fourCC("x422"), fourCC("xf22"), fourCC("x444"), fourCC("xf44"), fourCC("v210"),
};
constexpr std::array<platform::FourCharCode, 5> kRGB{
    fourCC("BGRA"), fourCC("RGBA"), fourCC("RGhA"), fourCC("l10r"), platform::kCVPixelFormatType_32ARGB,
};
// A coded-luma format added above needs an entry here or in the full-range list as well; otherwise
// formatRange gives nothing for it, and a range disagreement cannot be noticed from that result.
constexpr std::array<platform::FourCharCode, 9> kVideoRange{
    fourCC("2vuy"), fourCC("420v"), fourCC("422v"), fourCC("444v"), fourCC("v210"),
    fourCC("x420"), fourCC("x422"), fourCC("x444"), fourCC("y420"),
};
constexpr std::array<platform::FourCharCode, 7> kFullRange{
    fourCC("420f"), fourCC("422f"), fourCC("444f"), fourCC("xf20"), fourCC("xf22"), fourCC("xf44"), fourCC("yuvf"),
};

template <std::size_t N>
bool listed(const std::array<platform::FourCharCode, N>& codes, platform::FourCharCode code) {
  return std::ranges::find(codes, code) != codes.end();
}

}  // namespace

// The three lists share no code, so the order of the tests does not affect the result.
ScopeSample pixelFormatTraits(platform::FourCharCode pixelFormat) {
  if (listed(kCodedLuma8, pixelFormat)) return ScopeSample::codedLuma(8);
  if (listed(kCodedLuma10, pixelFormat)) return ScopeSample::codedLuma(10);
  if (listed(kRGB, pixelFormat)) return ScopeSample::rgb();
  return ScopeSample::unavailable();
}

std::optional<core::SignalRange> formatRange(platform::FourCharCode pixelFormat) {
  if (listed(kVideoRange, pixelFormat)) return core::SignalRange::video;
  if (listed(kFullRange, pixelFormat)) return core::SignalRange::full;
  return std::nullopt;
}

}  // namespace qel::color
