#include "platform/image/color_matching.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include <lcms2.h>

namespace qel::platform::image {
namespace {

using T = ColorSpaceTransfer;

constexpr int kICCCubeSize = 33;
constexpr float kPQMaximumNits = 10000.0f;

Matrix3 multiply(const Matrix3& a, const Matrix3& b) {
  Matrix3 out{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 3; ++k) out[r][c] += a[r][k] * b[k][c];
  return out;
}

std::array<double, 3> multiply(const Matrix3& m, const std::array<double, 3>& v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

Matrix3 inverse(const Matrix3& m) {
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  Matrix3 out{};
  out[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
  out[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
  out[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
  out[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
  out[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
  out[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
  out[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
  out[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
  out[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
  return out;
}

std::array<double, 3> xyzOf(Chromaticity c) { return {c.x / c.y, 1.0, (1.0 - c.x - c.y) / c.y}; }

Matrix3 bradford(Chromaticity from, Chromaticity to) {
  constexpr Matrix3 kBradford{{{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}};
  const auto coneFrom = multiply(kBradford, xyzOf(from));
  const auto coneTo = multiply(kBradford, xyzOf(to));
  Matrix3 scale{};
  for (int i = 0; i < 3; ++i) scale[i][i] = coneTo[i] / coneFrom[i];
  return multiply(inverse(kBradford), multiply(scale, kBradford));
}

bool nearlyIdentity(const Matrix3& m) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      if (std::abs(m[r][c] - (r == c ? 1.0 : 0.0)) > 1e-9) return false;
  return true;
}

float signedCurve(float v, float (*curve)(float)) { return v < 0 ? -curve(-v) : curve(v); }

float srgbDecode(float v) { return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f); }
float srgbEncode(float v) { return v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1 / 2.4f) - 0.055f; }
float bt709Decode(float v) { return v < 0.081f ? v / 4.5f : std::pow((v + 0.099f) / 1.099f, 1 / 0.45f); }
float bt709Encode(float v) { return v < 0.018f ? v * 4.5f : 1.099f * std::pow(v, 0.45f) - 0.099f; }
float smpte240mDecode(float v) { return v < 0.0913f ? v / 4.0f : std::pow((v + 0.1115f) / 1.1115f, 1 / 0.45f); }
float smpte240mEncode(float v) { return v < 0.0228f ? v * 4.0f : 1.1115f * std::pow(v, 0.45f) - 0.1115f; }

float pqToNits(float code) {
  const float v = std::pow(std::clamp(code, 0.0f, 1.0f), 1 / 78.84375f);
  return kPQMaximumNits *
         std::pow(std::max(v - 0.8359375f, 0.0f) / std::max(18.8515625f - 18.6875f * v, 1e-8f), 1 / 0.1593017578125f);
}
float nitsToPQ(float nits) {
  const float v = std::pow(std::max(nits, 0.0f) / kPQMaximumNits, 0.1593017578125f);
  return std::pow((0.8359375f + 18.8515625f * v) / (1 + 18.6875f * v), 78.84375f);
}
float hlgDecode(float code) {
  const float c = std::max(code, 0.0f);
  return c <= 0.5f ? c * c / 3 : (std::exp((c - 0.55991073f) / 0.17883277f) + 0.28466892f) / 12;
}
float hlgEncode(float light) {
  const float s = std::max(light, 0.0f);
  return s <= 1.0f / 12 ? std::sqrt(3 * s) : 0.17883277f * std::log(12 * s - 0.28466892f) + 0.55991073f;
}

float dot(const std::array<float, 3>& a, const std::array<float, 3>& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// HLG's system gamma at the nominal 1000-nit peak.
constexpr float kHLGGamma = 1.2f;

// ---- ICC cubes ----------------------------------------------------------------

struct ICCCubes {
  ColorCubeTable toLinear;    // profile codes to linear BT.709 light
  ColorCubeTable fromLinear;  // linear BT.709 light (0 to 1) to profile codes
};

cmsHPROFILE linearBT709Profile() {
  const auto p = ColorSpacePrimaries::bt709();
  const cmsCIExyY white{p.white.x, p.white.y, 1.0};
  const cmsCIExyYTRIPLE primaries{{p.red.x, p.red.y, 1.0}, {p.green.x, p.green.y, 1.0}, {p.blue.x, p.blue.y, 1.0}};
  cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
  cmsToneCurve* curves[3] = {linear, linear, linear};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(linear);
  return profile;
}

std::optional<ColorCubeTable> bakeCube(cmsHPROFILE from, cmsHPROFILE to) {
  cmsHTRANSFORM transform =
      cmsCreateTransform(from, TYPE_RGB_FLT, to, TYPE_RGB_FLT, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE);
  if (transform == nullptr) return std::nullopt;
  const int n = kICCCubeSize;
  std::vector<float> input(std::size_t(n) * n * n * 3);
  std::size_t i = 0;
  for (int b = 0; b < n; ++b)
    for (int g = 0; g < n; ++g)
      for (int r = 0; r < n; ++r) {
        input[i++] = float(r) / float(n - 1);
        input[i++] = float(g) / float(n - 1);
        input[i++] = float(b) / float(n - 1);
      }
  std::vector<float> output(input.size());
  cmsDoTransform(transform, input.data(), output.data(), cmsUInt32Number(std::size_t(n) * n * n));
  cmsDeleteTransform(transform);
  auto data = std::make_shared<std::vector<float>>(std::size_t(n) * n * n * 4);
  for (std::size_t e = 0; e < std::size_t(n) * n * n; ++e) {
    for (std::size_t c = 0; c < 3; ++c) {
      const float value = output[e * 3 + c];
      (*data)[e * 4 + c] = std::isfinite(value) ? value : 0.0f;
    }
    (*data)[e * 4 + 3] = 1.0f;
  }
  return ColorCubeTable{n, std::move(data)};
}

std::optional<ICCCubes> bakeICCCubes(const std::vector<std::uint8_t>& profileBytes) {
  if (profileBytes.empty() || profileBytes.size() > ColorSpace::kMaximumICCProfileBytes) return std::nullopt;
  cmsHPROFILE profile = cmsOpenProfileFromMem(profileBytes.data(), cmsUInt32Number(profileBytes.size()));
  if (profile == nullptr) return std::nullopt;
  cmsHPROFILE linear = linearBT709Profile();
  std::optional<ICCCubes> cubes;
  if (cmsGetColorSpace(profile) == cmsSigRgbData && linear != nullptr) {
    auto toLinear = bakeCube(profile, linear);
    auto fromLinear = bakeCube(linear, profile);
    if (toLinear && fromLinear) cubes = ICCCubes{std::move(*toLinear), std::move(*fromLinear)};
  }
  if (linear != nullptr) cmsCloseProfile(linear);
  cmsCloseProfile(profile);
  return cubes;
}

// Baking costs a few milliseconds; pictures of one source share a profile.
std::optional<ICCCubes> iccCubes(const std::vector<std::uint8_t>& profileBytes) {
  static std::mutex mutex;
  static std::map<std::vector<std::uint8_t>, std::optional<ICCCubes>> cache;  // guarded by mutex
  constexpr std::size_t kCachedProfiles = 8;
  std::lock_guard lock(mutex);
  if (const auto found = cache.find(profileBytes); found != cache.end()) return found->second;
  if (cache.size() >= kCachedProfiles) cache.erase(cache.begin());
  auto baked = bakeICCCubes(profileBytes);
  cache.emplace(profileBytes, baked);
  return baked;
}

struct Side {
  CurveStep step;
  ColorSpacePrimaries primaries;  // of the linear light the step gives or takes
};

std::optional<Side> sideOf(const ColorSpace& space, bool decoding) {
  Side side{CurveStep{}, space.primaries};
  side.step.luma = lumaWeights(space.primaries);
  switch (space.transfer) {
    case T::linear: side.step.kind = CurveKind::linear; return side;
    case T::srgb: side.step.kind = CurveKind::srgb; return side;
    case T::bt709: side.step.kind = CurveKind::bt709; return side;
    case T::gamma:
      if (!(space.gamma > 0) || !std::isfinite(space.gamma)) return std::nullopt;
      side.step.kind = CurveKind::gamma;
      side.step.exponent = float(space.gamma);
      return side;
    case T::smpte428:
      side.step.kind = CurveKind::gamma;
      side.step.exponent = 2.6f;
      return side;
    case T::pq: side.step.kind = CurveKind::pq; return side;
    case T::hlg: side.step.kind = CurveKind::hlg; return side;
    case T::smpte240m: side.step.kind = CurveKind::smpte240m; return side;
    case T::other: {
      const auto cubes = iccCubes(space.iccProfile);
      if (!cubes) return std::nullopt;
      side.step.kind = CurveKind::iccCube;
      side.step.cube = decoding ? cubes->toLinear : cubes->fromLinear;
      side.primaries = ColorSpacePrimaries::bt709();
      side.step.luma = lumaWeights(side.primaries);
      return side;
    }
  }
  return std::nullopt;
}

std::array<float, 3> decodeStep(const CurveStep& step, std::array<float, 3> rgb) {
  if (step.kind == CurveKind::iccCube) return lookUpColorCube(*step.cube, rgb);
  for (float& v : rgb) v = decodeChannel(step.kind, step.exponent, v);
  if (step.kind == CurveKind::pq) {
    for (float& v : rgb) v /= float(kReferenceWhiteNits);
  } else if (step.kind == CurveKind::hlg) {
    // BT.2100 OOTF on a nominal 1000-nit display.
    const float ys = std::max(dot(rgb, step.luma), 0.0f);
    const float gain =
        float(kHLGNominalPeakNits) * std::pow(std::max(ys, 1e-12f), kHLGGamma - 1) / float(kReferenceWhiteNits);
    for (float& v : rgb) v *= gain;
  }
  return rgb;
}

std::array<float, 3> encodeStep(const CurveStep& step, std::array<float, 3> rgb) {
  if (step.kind == CurveKind::iccCube) return lookUpColorCube(*step.cube, rgb);
  if (step.kind == CurveKind::pq) {
    for (float& v : rgb) v *= float(kReferenceWhiteNits);
  } else if (step.kind == CurveKind::hlg) {
    // The inverse OOTF: display light back to scene light.
    for (float& v : rgb) v *= float(kReferenceWhiteNits) / float(kHLGNominalPeakNits);
    const float yd = std::max(dot(rgb, step.luma), 0.0f);
    const float gain = std::pow(std::max(yd, 1e-12f), (1 - kHLGGamma) / kHLGGamma);
    for (float& v : rgb) v *= gain;
  }
  for (float& v : rgb) v = encodeChannel(step.kind, step.exponent, v);
  return rgb;
}

}  // namespace

bool ColorCubeTable::isValid() const {
  if (size < 2 || size > 256 || data == nullptr) return false;
  return data->size() == std::size_t(size) * std::size_t(size) * std::size_t(size) * 4;
}

std::array<float, 3> lookUpColorCube(const ColorCubeTable& cube, std::array<float, 3> rgb) {
  if (!cube.isValid()) return rgb;
  const int n = cube.size;
  const float* data = cube.data->data();
  std::array<int, 3> lo{};
  std::array<int, 3> hi{};
  std::array<float, 3> f{};
  for (int c = 0; c < 3; ++c) {
    // NaN reads as 0, like the GPU's clamp of a NaN input.
    const float v = std::isnan(rgb[c]) ? 0.0f : std::clamp(rgb[c], 0.0f, 1.0f);
    const float position = v * float(n - 1);
    lo[c] = std::min(int(position), n - 1);
    hi[c] = std::min(lo[c] + 1, n - 1);
    f[c] = position - float(lo[c]);
  }
  const auto entry = [&](int r, int g, int b, int c) {
    return data[(std::size_t(r) + std::size_t(g) * n + std::size_t(b) * n * n) * 4 + std::size_t(c)];
  };
  std::array<float, 3> out{};
  for (int c = 0; c < 3; ++c) {
    const float c00 = entry(lo[0], lo[1], lo[2], c) * (1 - f[0]) + entry(hi[0], lo[1], lo[2], c) * f[0];
    const float c10 = entry(lo[0], hi[1], lo[2], c) * (1 - f[0]) + entry(hi[0], hi[1], lo[2], c) * f[0];
    const float c01 = entry(lo[0], lo[1], hi[2], c) * (1 - f[0]) + entry(hi[0], lo[1], hi[2], c) * f[0];
    const float c11 = entry(lo[0], hi[1], hi[2], c) * (1 - f[0]) + entry(hi[0], hi[1], hi[2], c) * f[0];
    const float c0 = c00 * (1 - f[1]) + c10 * f[1];
    const float c1 = c01 * (1 - f[1]) + c11 * f[1];
    out[c] = c0 * (1 - f[2]) + c1 * f[2];
  }
  return out;
}

Matrix3 rgbToXYZ(const ColorSpacePrimaries& p) {
  const auto r = xyzOf(p.red);
  const auto g = xyzOf(p.green);
  const auto b = xyzOf(p.blue);
  const Matrix3 columns{{{r[0], g[0], b[0]}, {r[1], g[1], b[1]}, {r[2], g[2], b[2]}}};
  const auto scale = multiply(inverse(columns), xyzOf(p.white));
  Matrix3 out{};
  for (int row = 0; row < 3; ++row)
    for (int c = 0; c < 3; ++c) out[row][c] = columns[row][c] * scale[c];
  return out;
}

std::array<float, 3> lumaWeights(const ColorSpacePrimaries& primaries) {
  const auto m = rgbToXYZ(primaries);
  return {float(m[1][0]), float(m[1][1]), float(m[1][2])};
}

Matrix3 gamutMatrix(const ColorSpacePrimaries& source, const ColorSpacePrimaries& target) {
  Matrix3 toXYZ = rgbToXYZ(source);
  if (!(source.white == target.white)) toXYZ = multiply(bradford(source.white, target.white), toXYZ);
  return multiply(inverse(rgbToXYZ(target)), toXYZ);
}

float decodeChannel(CurveKind kind, float exponent, float code) {
  switch (kind) {
    case CurveKind::linear:
    case CurveKind::iccCube: return code;
    case CurveKind::srgb: return signedCurve(code, srgbDecode);
    case CurveKind::bt709: return signedCurve(code, bt709Decode);
    case CurveKind::smpte240m: return signedCurve(code, smpte240mDecode);
    case CurveKind::gamma: return code < 0 ? -std::pow(-code, exponent) : std::pow(code, exponent);
    case CurveKind::pq: return pqToNits(code);
    case CurveKind::hlg: return hlgDecode(code);
  }
  return code;
}

float encodeChannel(CurveKind kind, float exponent, float light) {
  switch (kind) {
    case CurveKind::linear:
    case CurveKind::iccCube: return light;
    case CurveKind::srgb: return signedCurve(light, srgbEncode);
    case CurveKind::bt709: return signedCurve(light, bt709Encode);
    case CurveKind::smpte240m: return signedCurve(light, smpte240mEncode);
    case CurveKind::gamma: return light < 0 ? -std::pow(-light, 1 / exponent) : std::pow(light, 1 / exponent);
    case CurveKind::pq: return nitsToPQ(light);
    case CurveKind::hlg: return hlgEncode(light);
  }
  return light;
}

std::optional<ColorMatch> makeColorMatch(const ColorSpace& source, const ColorSpace& target) {
  ColorMatch match;
  if (source.primaries == target.primaries && source.transfer == target.transfer && source.gamma == target.gamma &&
      source.iccProfile == target.iccProfile) {
    match.identity = true;
    return match;
  }
  const auto decode = sideOf(source, true);
  const auto encode = sideOf(target, false);
  if (!decode || !encode) return std::nullopt;
  match.decode = decode->step;
  match.encode = encode->step;
  match.matrix = gamutMatrix(decode->primaries, encode->primaries);
  return match;
}

std::array<float, 3> applyColorMatch(const ColorMatch& match, std::array<float, 3> rgb) {
  if (match.identity) return rgb;
  const auto linear = decodeStep(match.decode, rgb);
  std::array<float, 3> moved = linear;
  if (!nearlyIdentity(match.matrix)) {
    for (int r = 0; r < 3; ++r) {
      moved[r] = float(match.matrix[r][0]) * linear[0] + float(match.matrix[r][1]) * linear[1] +
                 float(match.matrix[r][2]) * linear[2];
    }
  }
  return encodeStep(match.encode, moved);
}

ColorSpace extendedLinearForm(const ColorSpace& space) {
  ColorSpace linear{{}, space.primaries, T::linear, 0, true, {}};
  if (space.transfer == T::other && !space.iccProfile.empty()) linear.primaries = ColorSpacePrimaries::bt709();
  for (const std::string_view name : allColorSpaceNames()) {
    const auto named = ColorSpace::named(name);
    if (named && named->transfer == T::linear && named->extendedRange && named->primaries == linear.primaries) {
      return *named;
    }
  }
  return linear;
}

}  // namespace qel::platform::image
