#include "capture/decklink/rec709_output_transform.hpp"

#include <algorithm>
#include <cmath>

#include "color/gpu/bt2390_tone_map.hpp"
#include "color/video_gamut_transform.hpp"
#include "core/codec_vocabulary.hpp"
#include "media/managed_colour_reference.hpp"

namespace qel::capture {
namespace {

namespace cc = colour_code;
namespace reference = media::ManagedColourReference;

constexpr int kEotfEntries = 4096;
constexpr int kToneMapEntries = 4096;
constexpr int kEncodeEntries = 4096;
constexpr float kSdrWhiteNits = 100.0f;
constexpr float kPqMaximumNits = 10000.0f;

core::VTColorPrimaries primariesOf(std::int32_t code) {
  switch (code) {
    case cc::kPrimariesBT2020: return core::VTColorPrimaries::bt2020;
    case cc::kPrimariesP3D65: return core::VTColorPrimaries::displayP3;
    case cc::kPrimariesDCIP3: return core::VTColorPrimaries::dciP3;
    case cc::kPrimariesSMPTEC: return core::VTColorPrimaries::smpteC;
    case cc::kPrimariesEBU3213: return core::VTColorPrimaries::ebu3213;
    default: return core::VTColorPrimaries::bt709;
  }
}

// SMPTE ST 428-1: E' = (48 L / 52.37)^(1/2.6), L relative to the white the
// other SDR curves use.
float st428Decode(float code) { return 52.37f / 48.0f * std::pow(std::clamp(code, 0.0f, 1.0f), 2.6f); }

// The source curve: light in cd/m², or scene light 0 to 1 for HLG.
float sourceLight(float code, std::int32_t transfer) {
  constexpr auto bt709 = static_cast<std::uint32_t>(core::VTTransferFunction::bt709);
  constexpr auto srgb = static_cast<std::uint32_t>(core::VTTransferFunction::srgb);
  constexpr auto pq = static_cast<std::uint32_t>(core::VTTransferFunction::pq);
  constexpr auto hlg = static_cast<std::uint32_t>(core::VTTransferFunction::hlg);
  switch (transfer) {
    case cc::kTransferSRGB: return reference::inverseTransfer(code, srgb, kSdrWhiteNits);
    case cc::kTransferPQ: return reference::inverseTransfer(code, pq, kSdrWhiteNits);
    case cc::kTransferHLG: return reference::inverseTransfer(code, hlg, kSdrWhiteNits);
    case cc::kTransferST428: return st428Decode(code) * kSdrWhiteNits;
    default: return reference::inverseTransfer(code, bt709, kSdrWhiteNits);
  }
}

// Inlined into the per-pixel path: a call per lookup cost more than the lookup.
[[gnu::always_inline]] inline float lookUp(const std::vector<float>& table, float position) {
  const float last = static_cast<float>(table.size() - 1);
  const float scaled = std::clamp(position, 0.0f, 1.0f) * last;
  const int index = std::min(static_cast<int>(scaled), static_cast<int>(table.size()) - 2);
  const float fraction = scaled - static_cast<float>(index);
  const auto at = static_cast<std::size_t>(index);
  return table[at] + (table[at + 1] - table[at]) * fraction;
}

}  // namespace

LumaWeights lumaWeights(std::int32_t matrixCode) {
  switch (matrixCode) {
    case cc::kMatrixBT2020: return {0.2627, 0.0593};
    case cc::kMatrixBT601: return {0.299, 0.114};
    default: return {0.2126, 0.0722};
  }
}

SampleLevels SampleLevels::of(bool fullRange, bool tenBit) {
  if (!fullRange) return {64.0, 876.0, 896.0};
  const double white = tenBit ? 1023.0 : 1020.0;
  return {0.0, white, white};
}

std::array<float, 3> decodeYCbCr(float y, float cb, float cr, const SampleLevels& levels, const LumaWeights& weights) {
  const auto kr = static_cast<float>(weights.kr), kb = static_cast<float>(weights.kb);
  const float kg = 1.0f - kr - kb;
  const float yn = (y - static_cast<float>(levels.black)) / static_cast<float>(levels.lumaRange);
  const float cbn = (cb - 512.0f) / static_cast<float>(levels.chromaRange);
  const float crn = (cr - 512.0f) / static_cast<float>(levels.chromaRange);
  const float r = yn + 2.0f * (1.0f - kr) * crn;
  const float b = yn + 2.0f * (1.0f - kb) * cbn;
  return {r, (yn - kr * r - kb * b) / kg, b};
}

PackColour packColour(const PackParams& source) {
  const core::VTColorPrimaries primaries = primariesOf(source.primaries);
  const auto gamut = color::VideoGamutTransform::matrix(primaries, core::VTColorPrimaries::bt709);
  const auto luma = color::VideoGamutTransform::luminanceCoefficients(primaries);
  PackColour colour;
  for (std::size_t row = 0; row < 3; ++row) {
    for (std::size_t column = 0; column < 3; ++column) colour.gamut[3 * row + column] = gamut[row][column];
    colour.sourceLuma[row] = luma[row];
  }
  colour.hlgGammaMinusOne = reference::hlgGamma(source.peakLuminance) - 1.0f;
  return colour;
}

bool Rec709OutputTransform::isIdentity(const PackParams& source) {
  return source.fullRange == 0 && source.matrix == cc::kMatrixBT709 && source.transfer == cc::kTransferBT709 &&
         source.primaries == cc::kPrimariesBT709;
}

bool Rec709OutputTransform::matches(const PackParams& source) const {
  return source.fullRange == source_.fullRange && source.tenBit == source_.tenBit && source.matrix == source_.matrix &&
         source.transfer == source_.transfer && source.primaries == source_.primaries &&
         source.peakLuminance == source_.peakLuminance;
}

Rec709OutputTransform::Rec709OutputTransform(const PackParams& source)
    : source_(source),
      levels_(SampleLevels::of(source.fullRange != 0, source.tenBit != 0)),
      weights_(lumaWeights(source.matrix)) {
  const core::VTColorPrimaries primaries = primariesOf(source.primaries);
  sourceLuma_ = color::VideoGamutTransform::luminanceCoefficients(primaries);
  gamut_ = color::VideoGamutTransform::matrix(primaries, core::VTColorPrimaries::bt709);
  hlg_ = source.transfer == cc::kTransferHLG;
  toneMaps_ = hlg_ || source.transfer == cc::kTransferPQ;
  hlgPeak_ = source.peakLuminance;
  hlgGammaMinusOne_ = reference::hlgGamma(hlgPeak_) - 1.0f;

  eotfTable_.resize(kEotfEntries);
  for (int i = 0; i < kEotfEntries; ++i) {
    eotfTable_[static_cast<std::size_t>(i)] = sourceLight(static_cast<float>(i) / (kEotfEntries - 1), source.transfer);
  }
  if (toneMaps_) {
    toneMapTable_.resize(kToneMapEntries);
    for (int i = 0; i < kToneMapEntries; ++i) {
      const double u = static_cast<double>(i) / (kToneMapEntries - 1);
      const double nits = kPqMaximumNits * u * u;
      const double mapped = color::BT2390ToneMap::toneMap(nits, source.peakLuminance);
      toneMapTable_[static_cast<std::size_t>(i)] = nits > 0.0 ? static_cast<float>(mapped / nits) : 1.0f;
    }
  }
  if (hlg_) {
    ootfTable_.resize(kEotfEntries);
    for (int i = 0; i < kEotfEntries; ++i) {
      const double u = static_cast<double>(i) / (kEotfEntries - 1);
      ootfTable_[static_cast<std::size_t>(i)] = static_cast<float>(std::pow(std::max(u * u, 1e-6), hlgGammaMinusOne_));
    }
  }
  encodeTable_.resize(kEncodeEntries);
  constexpr auto bt709 = static_cast<std::uint32_t>(core::VTTransferFunction::bt709);
  for (int i = 0; i < kEncodeEntries; ++i) {
    const float u = static_cast<float>(i) / (kEncodeEntries - 1);
    encodeTable_[static_cast<std::size_t>(i)] = reference::forwardTransfer(u * u * kSdrWhiteNits, bt709, kSdrWhiteNits);
  }
}

[[gnu::always_inline]] inline float Rec709OutputTransform::eotf(float code) const { return lookUp(eotfTable_, code); }

[[gnu::always_inline]] inline float Rec709OutputTransform::toneMapRatio(float nits) const {
  return lookUp(toneMapTable_, std::sqrt(std::max(nits, 0.0f) / kPqMaximumNits));
}

[[gnu::always_inline]] inline float Rec709OutputTransform::encode(float relative) const {
  return lookUp(encodeTable_, std::sqrt(std::clamp(relative, 0.0f, 1.0f)));
}

std::array<float, 3> Rec709OutputTransform::encodedRGB(float y, float cb, float cr) const {
  const std::array<float, 3> code = decodeYCbCr(y, cb, cr, levels_, weights_);
  std::array<float, 3> light{eotf(code[0]), eotf(code[1]), eotf(code[2])};
  if (hlg_) {
    // The OOTF: scene light to display light at the source peak.
    const float ys = std::max(sourceLuma_[0] * light[0] + sourceLuma_[1] * light[1] + sourceLuma_[2] * light[2], 0.0f);
    const float gain = hlgPeak_ * lookUp(ootfTable_, std::sqrt(std::min(ys, 1.0f)));
    for (float& channel : light) channel *= gain;
  }
  std::array<float, 3> target{};
  for (std::size_t row = 0; row < 3; ++row) {
    target[row] = gamut_[row][0] * light[0] + gamut_[row][1] * light[1] + gamut_[row][2] * light[2];
  }
  if (toneMaps_) {
    const float luminance = 0.2126f * target[0] + 0.7152f * target[1] + 0.0722f * target[2];
    const float ratio = toneMapRatio(luminance);
    for (float& channel : target) channel *= ratio;
  }
  return {encode(target[0] / kSdrWhiteNits), encode(target[1] / kSdrWhiteNits), encode(target[2] / kSdrWhiteNits)};
}

}  // namespace qel::capture
