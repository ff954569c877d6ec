#include "platform/media/color_space.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "platform/media/attachment_dictionary.hpp"
#include "platform/media/color_space_internal.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"

namespace qel::platform {
namespace {

struct NamedSpace {
  std::string_view name;
  ColorSpacePrimaries primaries;
  ColorSpaceTransfer transfer;
  double gamma = 0;
  bool extendedRange = false;
};

using P = ColorSpacePrimaries;
using T = ColorSpaceTransfer;

constexpr std::array kNamedSpaces{
    NamedSpace{kCGColorSpaceSRGB, P::bt709(), T::srgb},
    NamedSpace{kCGColorSpaceDisplayP3, P::displayP3(), T::srgb},
    NamedSpace{kCGColorSpaceDCIP3, P::dciP3(), T::gamma, 2.6},
    NamedSpace{kCGColorSpaceITUR_709, P::bt709(), T::bt709},
    NamedSpace{kCGColorSpaceITUR_709_PQ, P::bt709(), T::pq},
    NamedSpace{kCGColorSpaceITUR_709_HLG, P::bt709(), T::hlg},
    NamedSpace{kCGColorSpaceITUR_2020, P::bt2020(), T::bt709},
    NamedSpace{kCGColorSpaceITUR_2100_PQ, P::bt2020(), T::pq},
    NamedSpace{kCGColorSpaceITUR_2100_HLG, P::bt2020(), T::hlg},
    NamedSpace{kCGColorSpaceDisplayP3_PQ, P::displayP3(), T::pq},
    NamedSpace{kCGColorSpaceDisplayP3_HLG, P::displayP3(), T::hlg},
    NamedSpace{kCGColorSpaceExtendedLinearSRGB, P::bt709(), T::linear, 0, true},
    NamedSpace{kCGColorSpaceExtendedLinearDisplayP3, P::displayP3(), T::linear, 0, true},
    NamedSpace{kCGColorSpaceExtendedLinearITUR_2020, P::bt2020(), T::linear, 0, true},
};

constexpr auto kNames = [] {
  std::array<std::string_view, kNamedSpaces.size()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kNamedSpaces[i].name;
  return names;
}();

ColorSpace fromNamed(const NamedSpace& named) {
  return ColorSpace{std::string(named.name), named.primaries, named.transfer, named.gamma, named.extendedRange, {}};
}

// Profiles store chromaticities through s15.16 XYZ numbers; a thousandth is
// far above that rounding and far below the distance between any two
// primary sets (Display P3 and DCI-P3 whites differ by 0.0013 in x).
constexpr double kPrimariesTolerance = 0.001;
constexpr double kGammaTolerance = 0.005;

std::optional<ColorSpacePrimaries> primariesFromAttachment(std::string_view text) {
  if (text == kCVImageBufferColorPrimaries_ITU_R_709_2) return P::bt709();
  if (text == kCVImageBufferColorPrimaries_ITU_R_2020) return P::bt2020();
  if (text == kCVImageBufferColorPrimaries_P3_D65) return P::displayP3();
  if (text == kCVImageBufferColorPrimaries_DCI_P3) return P::dciP3();
  if (text == kCVImageBufferColorPrimaries_SMPTE_C) return P::smpteC();
  if (text == kCVImageBufferColorPrimaries_EBU_3213) return P::ebu3213();
  return std::nullopt;
}

std::optional<T> transferFromAttachment(std::string_view text) {
  if (text == kCVImageBufferTransferFunction_ITU_R_709_2) return T::bt709;
  // BT.2020 uses the BT.709 curve.
  if (text == kCVImageBufferTransferFunction_ITU_R_2020) return T::bt709;
  if (text == kCVImageBufferTransferFunction_sRGB) return T::srgb;
  if (text == kCVImageBufferTransferFunction_UseGamma) return T::gamma;
  if (text == kCVImageBufferTransferFunction_SMPTE_ST_428_1) return T::smpte428;
  if (text == kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ) return T::pq;
  if (text == kCVImageBufferTransferFunction_ITU_R_2100_HLG) return T::hlg;
  if (text == kCVImageBufferTransferFunction_SMPTE_240M_1995) return T::smpte240m;
  if (text == kCVImageBufferTransferFunction_Linear) return T::linear;
  return std::nullopt;
}

constexpr double kMaximumGammaLevel = 10;

// ---- Reference curves, coded value to relative light ------------------------

double srgbToLinear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

double bt709ToLinear(double v) { return v < 0.081 ? v / 4.5 : std::pow((v + 0.099) / 1.099, 1 / 0.45); }

double smpte240mToLinear(double v) { return v < 0.0913 ? v / 4.0 : std::pow((v + 0.1115) / 1.1115, 1 / 0.45); }

double pqToLinear(double v) {
  constexpr double m1 = 2610.0 / 16384.0;
  constexpr double m2 = 2523.0 / 4096.0 * 128.0;
  constexpr double c1 = 3424.0 / 4096.0;
  constexpr double c2 = 2413.0 / 4096.0 * 32.0;
  constexpr double c3 = 2392.0 / 4096.0 * 32.0;
  const double p = std::pow(v, 1 / m2);
  return std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1 / m1);
}

double hlgToLinear(double v) {
  constexpr double a = 0.17883277;
  constexpr double b = 1 - 4 * a;
  const double c = 0.5 - a * std::log(4 * a);
  return v <= 0.5 ? v * v / 3 : (std::exp((v - c) / a) + b) / 12;
}

double sampleAt(std::size_t index, std::size_t count) { return double(index) / double(count - 1); }

// The largest distance between the samples and a reference curve.
template <class Curve>
double largestDeviation(std::span<const double> samples, Curve&& reference) {
  double largest = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    largest = std::max(largest, std::abs(samples[i] - reference(sampleAt(i, samples.size()))));
  }
  return largest;
}

// The exponent of a power law through the mid-range samples (the ends say
// nothing about an exponent: 0 and 1 map to themselves under any power).
std::optional<double> estimatedExponent(std::span<const double> samples) {
  double sum = 0;
  int count = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double x = sampleAt(i, samples.size());
    if (x < 0.1 || x > 0.9 || !(samples[i] > 0) || !(samples[i] < 1)) continue;
    sum += std::log(samples[i]) / std::log(x);
    ++count;
  }
  if (count == 0) return std::nullopt;
  const double exponent = sum / count;
  if (!std::isfinite(exponent) || exponent <= 0 || exponent > kMaximumGammaLevel) return std::nullopt;
  return exponent;
}

}  // namespace

bool ColorSpacePrimaries::approximatelyEquals(const ColorSpacePrimaries& other, double tolerance) const {
  const auto near = [tolerance](Chromaticity a, Chromaticity b) {
    return std::abs(a.x - b.x) <= tolerance && std::abs(a.y - b.y) <= tolerance;
  };
  return near(red, other.red) && near(green, other.green) && near(blue, other.blue) && near(white, other.white);
}

std::optional<ColorSpace> ColorSpace::named(std::string_view name) {
  const auto found = std::ranges::find(kNamedSpaces, name, &NamedSpace::name);
  if (found == kNamedSpaces.end()) return std::nullopt;
  return fromNamed(*found);
}

ColorSpace ColorSpace::sRGB() { return fromNamed(kNamedSpaces.front()); }

std::span<const std::string_view> allColorSpaceNames() { return kNames; }

std::optional<ColorSpace> ColorSpace::fromAttachments(const AttachmentDictionary& attachments) {
  const auto primariesText = attachments.text(kCVImageBufferColorPrimariesKey);
  const auto transferText = attachments.text(kCVImageBufferTransferFunctionKey);
  if (!primariesText || !transferText) return std::nullopt;
  const auto primaries = primariesFromAttachment(*primariesText);
  const auto transfer = transferFromAttachment(*transferText);
  if (!primaries || !transfer) return std::nullopt;

  ColorSpace space{{}, *primaries, *transfer, 0, false, {}};
  if (*transfer == T::gamma) {
    // The use-gamma transfer means nothing without its exponent.
    const auto level = attachments.number(kCVImageBufferGammaLevelKey);
    if (!level || !std::isfinite(*level) || *level <= 0 || *level > kMaximumGammaLevel) return std::nullopt;
    space.gamma = *level;
  }
  return detail::withRecognisedName(std::move(space));
}

std::optional<double> transferToLinear(ColorSpaceTransfer transfer, double code, double exponent) {
  if (std::isnan(code)) return std::nullopt;
  const double v = std::clamp(code, 0.0, 1.0);
  switch (transfer) {
    case T::linear: return v;
    case T::srgb: return srgbToLinear(v);
    case T::bt709: return bt709ToLinear(v);
    case T::gamma:
      if (!std::isfinite(exponent) || exponent <= 0) return std::nullopt;
      return std::pow(v, exponent);
    case T::pq: return pqToLinear(v);
    case T::hlg: return hlgToLinear(v);
    case T::smpte428: return std::pow(v, 2.6);
    case T::smpte240m: return smpte240mToLinear(v);
    case T::other: return std::nullopt;
  }
  return std::nullopt;
}

namespace detail {

ColorSpace withRecognisedName(ColorSpace space) {
  for (const NamedSpace& named : kNamedSpaces) {
    if (named.transfer != space.transfer || named.extendedRange != space.extendedRange) continue;
    if (named.transfer == T::gamma && std::abs(named.gamma - space.gamma) > kGammaTolerance) continue;
    if (!named.primaries.approximatelyEquals(space.primaries, kPrimariesTolerance)) continue;
    space.name = std::string(named.name);
    return space;
  }
  space.name.clear();
  return space;
}

ClassifiedCurve classifyCurve(std::span<const double> samples) {
  // Close enough for 16-bit tables, far enough apart to tell sRGB from a
  // 2.2 power and BT.709 from SMPTE 240M.
  constexpr double tolerance = 0.002;
  if (samples.size() < 3) return {};
  for (const double s : samples) {
    if (!std::isfinite(s)) return {};
  }
  const std::array<std::pair<T, double (*)(double)>, 6> known{{
      {T::linear, [](double v) { return v; }},
      {T::srgb, srgbToLinear},
      {T::bt709, bt709ToLinear},
      {T::smpte240m, smpte240mToLinear},
      {T::pq, pqToLinear},
      {T::hlg, hlgToLinear},
  }};
  for (const auto& [transfer, reference] : known) {
    if (largestDeviation(samples, reference) <= tolerance) return {transfer, 0};
  }
  if (const auto exponent = estimatedExponent(samples)) {
    const double rounded = std::round(*exponent * 100) / 100;
    if (largestDeviation(samples, [rounded](double v) { return std::pow(v, rounded); }) <= tolerance) {
      return {T::gamma, rounded};
    }
  }
  return {};
}

}  // namespace detail
}  // namespace qel::platform
