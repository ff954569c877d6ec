/*
 * Answers bit-depth and chroma questions about a source from what it detected in the signal,
 * falling back to tables of pixel format codes. A format may sit in a depth table and a chroma
 * table at once, as 'x422' does, so a new format has to be considered for each.
 */
#include "core/video_source_info.hpp"

#include <algorithm>
#include <array>

namespace qel::core {

using platform::fourCC;

namespace {

// The 32-bit ARGB format has the plain number 32 as its code, not four letters.
constexpr platform::FourCharCode kArgb32 = 32;

constexpr std::array kHighBitDepthFormats{
    fourCC("l10r"), fourCC("v210"), fourCC("x420"), fourCC("x422"),
    fourCC("x444"), fourCC("xf20"), fourCC("xf22"), fourCC("xf44"),
};

constexpr std::array kFullChromaFormats{
    kArgb32,        fourCC("444v"), fourCC("444f"), fourCC("BGRA"),
    fourCC("RGhA"), fourCC("l10r"), fourCC("x444"), fourCC("xf44"),
};

constexpr std::array kHalfWidthChromaFormats{
    fourCC("2vuy"), fourCC("422v"), fourCC("422f"), fourCC("yuvf"), fourCC("v210"), fourCC("x422"), fourCC("xf22"),
};

template <std::size_t N>
constexpr bool contains(const std::array<platform::FourCharCode, N>& codes, platform::FourCharCode code) {
  return std::ranges::find(codes, code) != codes.end();
}

}  // namespace

bool VideoSourceInfo::isHighBitDepth() const {
  if (detectedBitDepth) return *detectedBitDepth > 9;
  return contains(kHighBitDepthFormats, pixelFormat);
}

// The two chroma tables share no code, so their lookup order does not affect the result. An unset
// pixel format of 0 matches neither and yields 4:2:0.
ChromaSubsampling VideoSourceInfo::effectiveChroma() const {
  if (detectedChroma) return *detectedChroma;
  if (contains(kFullChromaFormats, pixelFormat)) return ChromaSubsampling::yuv444;
  if (contains(kHalfWidthChromaFormats, pixelFormat)) return ChromaSubsampling::yuv422;
  // Everything else, the 4:2:0 bi-planar formats included, is treated as 4:2:0.
  return ChromaSubsampling::yuv420;
}

}  // namespace qel::core
