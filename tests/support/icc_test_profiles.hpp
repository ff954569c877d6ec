// ICC profiles made with Little CMS for the colour-space tests, as the
// bytes a display or an image would hand over.
#pragma once

#include <lcms2.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel::test {

// The profile as an ICC file; empty when Little CMS could not write it.
inline std::vector<std::uint8_t> iccProfileBytes(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  if (!cmsSaveProfileToMem(profile, nullptr, &size)) return {};
  std::vector<std::uint8_t> bytes(size);
  if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) return {};
  return bytes;
}

// A transfer curve that is none of the named ones: v^1.7 bent by a sine.
inline double bentCurve(double v) { return std::pow(v, 1.7) + 0.03 * std::sin(v * 3.14159265); }

// An RGB profile on D65 with `primaries` and, on all three channels,
// bentCurve tabulated at `points` samples. Empty when it could not be
// written.
inline std::vector<std::uint8_t> bentCurveRGBProfile(const cmsCIExyYTRIPLE& primaries, std::size_t points) {
  std::vector<float> table(points);
  for (std::size_t i = 0; i < points; ++i) table[i] = float(bentCurve(double(i) / double(points - 1)));
  cmsToneCurve* tone = cmsBuildTabulatedToneCurveFloat(nullptr, cmsUInt32Number(points), table.data());
  cmsToneCurve* curves[3] = {tone, tone, tone};
  const cmsCIExyY white{0.3127, 0.3290, 1};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  auto bytes = iccProfileBytes(profile);
  cmsCloseProfile(profile);
  cmsFreeToneCurve(tone);
  return bytes;
}

}  // namespace qel::test
