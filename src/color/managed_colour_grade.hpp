// The grading step of the managed colour kernel, on the CPU: the reference
// the GPU kernel is tested against.
//
// The grade works on non-linear target code values: the ASC CDL per channel
// as max(code × slope + offset, 0)^power, then saturation around the ASC
// luma 0.2126 R + 0.7152 G + 0.0722 B (whatever the primaries), then the 3D
// LUT, looked up with its input clamped to the LUT's domain and interpolated
// trilinearly in single precision, as the kernel does. Nothing clamps after
// the CDL: super-whites reach the LUT's domain clamp unchanged.
//
// Thread note: pure functions, safe on any thread.
#pragma once

#include <array>

#include "color/cube_lut.hpp"
#include "color/video_processing_settings.hpp"

namespace qel::color {

using RGBCode = std::array<float, 3>;

RGBCode applyCDL(const RGBCode& code, const VideoCDL& cdl);

// Trilinear lookup, red fastest in the table. A table whose data does not
// hold 4 × size³ floats, or whose size is below 2, leaves the code as it is
// (validate() refuses such tables before any frame is graded).
RGBCode lookUpCubeLUT(const RGBCode& code, const CubeLUT& lut);

// The CDL (when given) then the LUT (when given).
RGBCode manageColourGrade(const RGBCode& code, const VideoCDL* cdl, const CubeLUT* lut);

}  // namespace qel::color
