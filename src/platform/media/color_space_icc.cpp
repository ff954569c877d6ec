// Colour spaces from ICC profiles, read with Little CMS.
//
// Only what a video pipeline can act on is taken from a profile: the
// primaries and white of an RGB matrix/TRC profile and the class of its
// transfer curve. A profile's video signal tag ('cicp'), when present and
// known, states both directly and wins over the tags it summarises.

#include <lcms2.h>

#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include "platform/media/color_space.hpp"
#include "platform/media/color_space_internal.hpp"

namespace qel::platform {
namespace {

constexpr std::size_t kICCHeaderBytes = 128;
constexpr std::size_t kCurveSamples = 65;

struct CloseProfile {
  void operator()(void* profile) const { cmsCloseProfile(profile); }
};
using Profile = std::unique_ptr<void, CloseProfile>;

// ---- Small 3 × 3 algebra ----------------------------------------------------

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<double, 9>;  // row-major

constexpr Mat3 kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};

Vec3 transformed(const Mat3& m, const Vec3& v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

Mat3 multiply(const Mat3& a, const Mat3& b) {
  Mat3 r{};
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      for (int k = 0; k < 3; ++k) r[row * 3 + col] += a[row * 3 + k] * b[k * 3 + col];
    }
  }
  return r;
}

std::optional<Mat3> inverse(const Mat3& m) {
  const double det =
      m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
  if (!std::isfinite(det) || std::abs(det) < 1e-12) return std::nullopt;
  const double f = 1 / det;
  return Mat3{(m[4] * m[8] - m[5] * m[7]) * f, (m[2] * m[7] - m[1] * m[8]) * f, (m[1] * m[5] - m[2] * m[4]) * f,
              (m[5] * m[6] - m[3] * m[8]) * f, (m[0] * m[8] - m[2] * m[6]) * f, (m[2] * m[3] - m[0] * m[5]) * f,
              (m[3] * m[7] - m[4] * m[6]) * f, (m[1] * m[6] - m[0] * m[7]) * f, (m[0] * m[4] - m[1] * m[3]) * f};
}

bool near(const Vec3& a, const Vec3& b) {
  constexpr double tolerance = 0.002;
  return std::abs(a[0] - b[0]) <= tolerance && std::abs(a[1] - b[1]) <= tolerance && std::abs(a[2] - b[2]) <= tolerance;
}

// Bradford adaptation of XYZ colours seen under `from` to `to`.
Mat3 bradford(const Vec3& from, const Vec3& to) {
  constexpr Mat3 cone{0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296};
  const auto coneInverse = inverse(cone);
  const Vec3 source = transformed(cone, from);
  const Vec3 target = transformed(cone, to);
  const Mat3 scale{target[0] / source[0], 0, 0, 0, target[1] / source[1], 0, 0, 0, target[2] / source[2]};
  return multiply(*coneInverse, multiply(scale, cone));
}

std::optional<Chromaticity> chromaticity(const Vec3& xyz) {
  const double sum = xyz[0] + xyz[1] + xyz[2];
  if (!std::isfinite(sum) || sum <= 0) return std::nullopt;
  const Chromaticity c{xyz[0] / sum, xyz[1] / sum};
  if (!std::isfinite(c.x) || !std::isfinite(c.y)) return std::nullopt;
  return c;
}

// ---- Tags ---------------------------------------------------------------------

std::optional<Vec3> readXYZ(cmsHPROFILE profile, cmsTagSignature tag) {
  const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(profile, tag));
  if (xyz == nullptr) return std::nullopt;
  const Vec3 v{xyz->X, xyz->Y, xyz->Z};
  if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2])) return std::nullopt;
  return v;
}

// The colorants are stored adapted to the D50 connection space. A 'chad'
// tag records that adaptation and is undone; an older profile without one
// adapted by convention with Bradford from its media white point, unless its
// colorants already add up to that white.
std::optional<ColorSpacePrimaries> primariesFromColorants(cmsHPROFILE profile) {
  const auto red = readXYZ(profile, cmsSigRedColorantTag);
  const auto green = readXYZ(profile, cmsSigGreenColorantTag);
  const auto blue = readXYZ(profile, cmsSigBlueColorantTag);
  if (!red || !green || !blue) return std::nullopt;

  const cmsCIEXYZ* d50 = cmsD50_XYZ();
  const Vec3 pcsWhite{d50->X, d50->Y, d50->Z};
  Mat3 toNative = kIdentity;
  Vec3 white = pcsWhite;
  if (const auto* chad = static_cast<const cmsFloat64Number*>(cmsReadTag(profile, cmsSigChromaticAdaptationTag))) {
    Mat3 adaptation{};
    for (std::size_t i = 0; i < adaptation.size(); ++i) adaptation[i] = chad[i];
    const auto undo = inverse(adaptation);
    if (!undo) return std::nullopt;
    toNative = *undo;
    white = transformed(toNative, pcsWhite);
  } else if (const auto mediaWhite = readXYZ(profile, cmsSigMediaWhitePointTag)) {
    white = *mediaWhite;
    const Vec3 sum{(*red)[0] + (*green)[0] + (*blue)[0], (*red)[1] + (*green)[1] + (*blue)[1],
                   (*red)[2] + (*green)[2] + (*blue)[2]};
    if (!near(sum, white) && near(sum, pcsWhite) && chromaticity(white)) toNative = bradford(pcsWhite, white);
  }

  const auto r = chromaticity(transformed(toNative, *red));
  const auto g = chromaticity(transformed(toNative, *green));
  const auto b = chromaticity(transformed(toNative, *blue));
  const auto w = chromaticity(white);
  if (!r || !g || !b || !w) return std::nullopt;
  return ColorSpacePrimaries{*r, *g, *b, *w};
}

std::optional<std::array<double, kCurveSamples>> sampleCurve(cmsHPROFILE profile, cmsTagSignature tag) {
  const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(profile, tag));
  if (curve == nullptr) return std::nullopt;
  std::array<double, kCurveSamples> samples{};
  for (std::size_t i = 0; i < kCurveSamples; ++i) {
    const auto x = static_cast<cmsFloat32Number>(double(i) / double(kCurveSamples - 1));
    samples[i] = cmsEvalToneCurveFloat(curve, x);
  }
  return samples;
}

// The class of the red curve, provided green and blue follow it.
detail::ClassifiedCurve transferFromCurves(cmsHPROFILE profile) {
  const auto red = sampleCurve(profile, cmsSigRedTRCTag);
  if (!red) return {};
  for (const auto tag : {cmsSigGreenTRCTag, cmsSigBlueTRCTag}) {
    const auto other = sampleCurve(profile, tag);
    if (!other) return {};
    for (std::size_t i = 0; i < kCurveSamples; ++i) {
      if (!(std::abs((*red)[i] - (*other)[i]) <= 0.002)) return {};
    }
  }
  return detail::classifyCurve(*red);
}

// ITU-T H.273 codes of the 'cicp' tag, as the codec layer maps them.
std::optional<ColorSpacePrimaries> primariesFromCode(int code) {
  switch (code) {
    case 1: return ColorSpacePrimaries::bt709();
    case 5: return ColorSpacePrimaries::ebu3213();
    case 6:
    case 7: return ColorSpacePrimaries::smpteC();
    case 9: return ColorSpacePrimaries::bt2020();
    case 11: return ColorSpacePrimaries::dciP3();
    case 12: return ColorSpacePrimaries::displayP3();
    default: return std::nullopt;
  }
}

std::optional<detail::ClassifiedCurve> transferFromCode(int code) {
  using T = ColorSpaceTransfer;
  switch (code) {
    case 1:
    case 6:
    case 14:
    case 15: return detail::ClassifiedCurve{T::bt709, 0};
    case 4: return detail::ClassifiedCurve{T::gamma, 2.2};
    case 5: return detail::ClassifiedCurve{T::gamma, 2.8};
    case 7: return detail::ClassifiedCurve{T::smpte240m, 0};
    case 8: return detail::ClassifiedCurve{T::linear, 0};
    case 13: return detail::ClassifiedCurve{T::srgb, 0};
    case 16: return detail::ClassifiedCurve{T::pq, 0};
    case 17: return detail::ClassifiedCurve{T::smpte428, 0};
    case 18: return detail::ClassifiedCurve{T::hlg, 0};
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<ColorSpace> ColorSpace::fromICCProfile(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kICCHeaderBytes || bytes.size() > kMaximumICCProfileBytes) return std::nullopt;
  const Profile profile(cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size())));
  if (!profile) return std::nullopt;
  cmsHPROFILE handle = profile.get();
  if (cmsGetColorSpace(handle) != cmsSigRgbData) return std::nullopt;

  std::optional<ColorSpacePrimaries> primaries;
  std::optional<detail::ClassifiedCurve> transfer;
  if (const auto* signal = static_cast<const cmsVideoSignalType*>(cmsReadTag(handle, cmsSigcicpTag))) {
    primaries = primariesFromCode(signal->ColourPrimaries);
    transfer = transferFromCode(signal->TransferCharacteristics);
  }
  if (!primaries) primaries = primariesFromColorants(handle);
  if (!primaries) return std::nullopt;
  if (!transfer) transfer = transferFromCurves(handle);

  ColorSpace space{{},
                   *primaries,
                   transfer->transfer,
                   transfer->gamma,
                   false,
                   std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
  return detail::withRecognisedName(std::move(space));
}

}  // namespace qel::platform
