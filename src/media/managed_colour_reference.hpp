// The CPU reference of the managed colour kernels: the same arithmetic as
// resources/shaders/managed_colour in single precision (the tone map in
// double, through color::BT2390ToneMap, and the grade through
// color::manageColourGrade). Tests hold the GPU against it; it is the
// authority where the two differ.
//
// Sources are read the way the kernels read their textures: 8-bit codes as
// bytes, 10-bit codes from the high bits of 16-bit words, 'BGRA' as R, G, B
// bytes / 255, 'RGhA' as half floats. Images are RGBA floats, row-major.
//
// Thread note: pure functions, safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "codecs/frame_conversion_kernels.hpp"
#include "color/cube_lut.hpp"
#include "media/managed_colour_params.hpp"
#include "platform/media/pixel_buffer.hpp"

namespace qel::media::ManagedColourReference {

using RGB = std::array<float, 3>;

float inverseTransfer(float code, std::uint32_t transfer, float white);
float forwardTransfer(float light, std::uint32_t transfer, float white);
// 1.2 + 0.42 log10(peak / 1000).
float hlgGamma(float hlgPeakNits);

// The source's R'G'B' at a luma position inside the plane.
RGB sourceRGB(const ManagedColourParams& params, const platform::PixelBuffer& source, int x, int y);
// Target-primaries light at a luma position (clamped to the plane).
RGB linearPixel(const ManagedColourParams& params, const platform::PixelBuffer& source, int x, int y);
// One output pixel of manage_colour from its light: tone map, inverse
// OOTF, encoding, grade.
RGB manageLight(const ManagedColourParams& params, RGB light, const color::CubeLUT* lut);

// The sampling maps of the reduction into a target of factors (factorX,
// factorY) of an output of outWidth × outHeight: target sites 0
// horizontally, 0.5 vertically.
std::pair<codecs::ResampleAxis, codecs::ResampleAxis> reductionAxes(int sourceWidth, int sourceHeight, int outWidth,
                                                                    int outHeight, int factorX, int factorY);

struct Frames {
  codecs::KernelImage frame;                  // RGBA floats, the values the 'RGhA' output holds
  std::optional<codecs::KernelImage> chroma;  // at the chroma size, when reduced with a factor above 1
};

// What renderManaged renders, with `params` filled as it fills them
// (prefiltered 0; the passes set it themselves). Output values are rounded
// to half floats as the GPU stores them.
Frames render(const ManagedColourParams& params, const platform::PixelBuffer& source, const color::CubeLUT* lut,
              int width, int height, int factorX, int factorY);

// Rounds to the nearest half float and back.
float toHalfPrecision(float value);

}  // namespace qel::media::ManagedColourReference
