/*
 * Converts Y'CbCr samples of several matrices, transfer curves and primaries to BT.709-encoded
 * R'G'B' floats. The constructor evaluates the curves into tables, so a pixel costs only
 * arithmetic and interpolated lookups: decode, source curve, HLG system gamma, gamut matrix, tone
 * map, encode, in that order. encodedRGBRow runs eight pixels at a time where AVX2 exists and
 * finishes the row with encodedRGB. The two paths spell out the same arithmetic separately, so
 * they must be changed together. packColour derives the gamut, luminance and HLG constants on its
 * own, from the same sources as the constructor.
 */
#include "capture/decklink/rec709_output_transform.hpp"

#include <immintrin.h>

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
// The SDR curves decode to light on this scale and the encoder divides by it again, so SDR white
// returns to 1.
constexpr float kSdrWhiteNits = 100.0f;
constexpr float kPqMaximumNits = 10000.0f;

// An unlisted code counts as BT.709, so its colours are treated as already being in the output
// gamut.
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
  // Only this switch depends on the curve; its results are stored in eotfTable_. An unlisted
  // transfer code is decoded as BT.709.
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
  // Stopping at the last entry but one keeps at + 1 inside the table. With 4096 entries, position
  // 1 gives index 4094 and fraction 1, which is exactly entry 4095. The table needs at least two
  // entries.
  const int index = std::min(static_cast<int>(scaled), static_cast<int>(table.size()) - 2);
  const float fraction = scaled - static_cast<float>(index);
  const auto at = static_cast<std::size_t>(index);
  return table[at] + (table[at + 1] - table[at]) * fraction;
}

// ---- Eight pixels at a time ---------------------------------------------------
//
// The per-pixel arithmetic below in AVX2, operation for operation: the same
// float operations in the same order (no fused multiply-adds), and min, max
// and clamp with the operand order of std::min, std::max and std::clamp, so
// every lane ends bit for bit where the one-pixel path does.

// What a row needs of a transform: its constants, and its tables as pointers.
struct RowTransform {
  float black, lumaRange, chromaRange;
  float kr, kb, kg, redFromCr, blueFromCb;
  std::array<float, 3> sourceLuma;
  std::array<std::array<float, 3>, 3> gamut;
  // These flags also guard the tables: ootf is filled only for HLG and toneMap only for HLG and
  // PQ, so a lookup without its flag would read an empty table.
  bool hlg, toneMaps;
  float hlgPeak;
  // Borrowed from the transform's vectors, so the transform must outlive the row call.
  const float* eotf;
  int eotfEntries;
  const float* ootf;
  int ootfEntries;
  const float* toneMap;
  int toneMapEntries;
  const float* encode;
  int encodeEntries;
};

// Every helper that uses the intrinsics needs the AVX2 target, and inlining merges them into the
// one row function that is called after the processor check.
#define QEL_AVX2 [[gnu::always_inline]] inline __attribute__((target("avx2")))

// std::min(a, b) is b < a ? b : a; minps(x, y) is x < y ? x : y.
QEL_AVX2 __m256 min8(__m256 a, __m256 b) { return _mm256_min_ps(b, a); }
// std::max(a, b) is a < b ? b : a; maxps(x, y) is x > y ? x : y.
QEL_AVX2 __m256 max8(__m256 a, __m256 b) { return _mm256_max_ps(b, a); }
// std::clamp(v, lo, hi): v < lo ? lo : (hi < v ? hi : v).
QEL_AVX2 __m256 clamp8(__m256 v, float lo, float hi) {
  // When the operands are equal, the instructions return the second one. For v = −0 and lo = 0
  // that is v itself, as with std::clamp.
  return _mm256_max_ps(_mm256_set1_ps(lo), _mm256_min_ps(_mm256_set1_ps(hi), v));
}

// 64-bit units 0 2 1 3.
QEL_AVX2 __m256 inOrder8(__m256 v) { return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), 0xD8)); }

// Entries i and i + 1 come in one 64-bit gather per lane: a gather costs
// about a cycle per element, and four wide elements cost half of eight
// narrow ones twice over.
QEL_AVX2 __m256 lookUp8(const float* table, int entries, __m256 position) {
  const __m256 scaled = _mm256_mul_ps(clamp8(position, 0.0f, 1.0f), _mm256_set1_ps(static_cast<float>(entries - 1)));
  // The conversion truncates like the cast in lookUp, and the limit of entries − 2 keeps the
  // eight-byte reads below inside the table.
  const __m256i index = _mm256_min_epi32(_mm256_cvttps_epi32(scaled), _mm256_set1_epi32(entries - 2));
  const __m256 fraction = _mm256_sub_ps(scaled, _mm256_cvtepi32_ps(index));
  // The gathers use a scale of 4, so an index counts floats although each load takes two of them.
  // Index 10 reads entries 10 and 11, with entry 10 in the low half.
  const auto* pairs = reinterpret_cast<const long long*>(table);
  // Lanes 0-3 and 4-7, each as entry i then i + 1.
  const __m256 front = _mm256_castsi256_ps(_mm256_i32gather_epi64(pairs, _mm256_castsi256_si128(index), 4));
  const __m256 back = _mm256_castsi256_ps(_mm256_i32gather_epi64(pairs, _mm256_extracti128_si256(index, 1), 4));
  // The shuffles leave the lanes in the order 0 1 4 5 2 3 6 7.
  const __m256 low = inOrder8(_mm256_shuffle_ps(front, back, 0x88));
  // 0xDD picks the upper half of each pair, entry i + 1, where 0x88 picked entry i.
  const __m256 high = inOrder8(_mm256_shuffle_ps(front, back, 0xDD));
  return _mm256_add_ps(low, _mm256_mul_ps(_mm256_sub_ps(high, low), fraction));
}

// Reads 16 bytes at any alignment. The codes are widened as unsigned, so those from 32768 up do
// not turn negative, and a float holds each 16-bit value exactly.
QEL_AVX2 __m256 codes8(const std::uint16_t* codes) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes))));
}

// Three channels of eight pixels.
struct Channels8 {
  __m256 c[3];
};

// Adds the first two products, then the third, as the scalar sums do; another grouping could
// change the last bit.
QEL_AVX2 __m256 weighted8(const std::array<float, 3>& w, const Channels8& v) {
  return _mm256_add_ps(
      _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(w[0]), v.c[0]), _mm256_mul_ps(_mm256_set1_ps(w[1]), v.c[1])),
      _mm256_mul_ps(_mm256_set1_ps(w[2]), v.c[2]));
}

// The first `count` pixels, count a multiple of eight.
__attribute__((target("avx2"))) void encodedRGBRowAvx2(const RowTransform& t, const std::uint16_t* y,
                                                       const std::uint16_t* cb, const std::uint16_t* cr,
                                                       std::size_t count, float* r, float* g, float* b) {
  // Each pass loads and stores eight full values, so a count that is not a multiple of eight would
  // run past the end of the rows.
  for (std::size_t x = 0; x < count; x += 8) {
    // decodeYCbCr
    const __m256 yn = _mm256_div_ps(_mm256_sub_ps(codes8(y + x), _mm256_set1_ps(t.black)), _mm256_set1_ps(t.lumaRange));
    const __m256 cbn =
        _mm256_div_ps(_mm256_sub_ps(codes8(cb + x), _mm256_set1_ps(512.0f)), _mm256_set1_ps(t.chromaRange));
    const __m256 crn =
        _mm256_div_ps(_mm256_sub_ps(codes8(cr + x), _mm256_set1_ps(512.0f)), _mm256_set1_ps(t.chromaRange));
    const __m256 red = _mm256_add_ps(yn, _mm256_mul_ps(_mm256_set1_ps(t.redFromCr), crn));
    const __m256 blue = _mm256_add_ps(yn, _mm256_mul_ps(_mm256_set1_ps(t.blueFromCb), cbn));
    const __m256 green = _mm256_div_ps(_mm256_sub_ps(_mm256_sub_ps(yn, _mm256_mul_ps(_mm256_set1_ps(t.kr), red)),
                                                     _mm256_mul_ps(_mm256_set1_ps(t.kb), blue)),
                                       _mm256_set1_ps(t.kg));
    Channels8 light{{lookUp8(t.eotf, t.eotfEntries, red), lookUp8(t.eotf, t.eotfEntries, green),
                     lookUp8(t.eotf, t.eotfEntries, blue)}};
    // The OOTF table is indexed by the square root of luminance, hence the square root before the
    // lookup. One gain serves all three channels, which keeps their ratios.
    if (t.hlg) {
      const __m256 ys = max8(weighted8(t.sourceLuma, light), _mm256_setzero_ps());
      const __m256 gain = _mm256_mul_ps(_mm256_set1_ps(t.hlgPeak),
                                        lookUp8(t.ootf, t.ootfEntries, _mm256_sqrt_ps(min8(ys, _mm256_set1_ps(1.0f)))));
      for (__m256& channel : light.c) channel = _mm256_mul_ps(channel, gain);
    }
    Channels8 target{{weighted8(t.gamut[0], light), weighted8(t.gamut[1], light), weighted8(t.gamut[2], light)}};
    if (t.toneMaps) {
      const __m256 luminance = weighted8({0.2126f, 0.7152f, 0.0722f}, target);
      const __m256 ratio =
          lookUp8(t.toneMap, t.toneMapEntries,
                  _mm256_sqrt_ps(_mm256_div_ps(max8(luminance, _mm256_setzero_ps()), _mm256_set1_ps(kPqMaximumNits))));
      for (__m256& channel : target.c) channel = _mm256_mul_ps(channel, ratio);
    }
    float* out[3] = {r + x, g + x, b + x};
    for (std::size_t c = 0; c < 3; ++c) {
      // Light above SDR white or below zero, which the gamut matrix can produce, is clamped here
      // before the square root.
      const __m256 relative = _mm256_div_ps(target.c[c], _mm256_set1_ps(kSdrWhiteNits));
      _mm256_storeu_ps(out[c], lookUp8(t.encode, t.encodeEntries, _mm256_sqrt_ps(clamp8(relative, 0.0f, 1.0f))));
    }
  }
}

#undef QEL_AVX2

bool transformHasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

}  // namespace

// Only the red and blue weights are kept; green is what remains to 1, for BT.2020 1 − 0.2627 −
// 0.0593 = 0.678. Other codes use BT.709.
LumaWeights lumaWeights(std::int32_t matrixCode) {
  switch (matrixCode) {
    case cc::kMatrixBT2020: return {0.2627, 0.0593};
    case cc::kMatrixBT601: return {0.299, 0.114};
    default: return {0.2126, 0.0722};
  }
}

// Both depths are expressed on the 10-bit scale. An 8-bit full-range white is therefore 255 × 4 =
// 1020 rather than 1023, while video range is the same for both: 16 × 4 = 64 and 235 × 4 = 940.
SampleLevels SampleLevels::of(bool fullRange, bool tenBit) {
  if (!fullRange) return {64.0, 876.0, 896.0};
  const double white = tenBit ? 1023.0 : 1020.0;
  return {0.0, white, white};
}

// Red and blue come straight from the colour differences, and green is then solved from Y' = kr R'
// + kg G' + kb B'. BT.709 red in video range has y near 250.2 and cr = 960, so yn = 0.2126, crn =
// 0.5 and r = 0.2126 + 0.7874 = 1. Results are not clamped here; the table lookup does that.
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
    // The matrix is flattened row by row: row 1, column 2 goes to element 5.
    for (std::size_t column = 0; column < 3; ++column) colour.gamut[3 * row + column] = gamut[row][column];
    colour.sourceLuma[row] = luma[row];
  }
  colour.hlgGammaMinusOne = reference::hlgGamma(source.peakLuminance) - 1.0f;
  return colour;
}

// Bit depth and peak are left out on purpose: depth changes the levels only in full range, and the
// peak matters only to HLG and PQ.
bool Rec709OutputTransform::isIdentity(const PackParams& source) {
  return source.fullRange == 0 && source.matrix == cc::kMatrixBT709 && source.transfer == cc::kTransferBT709 &&
         source.primaries == cc::kPrimariesBT709;
}

// Compares every field the constructor reads, so a match means the existing tables still fit. A
// new field that affects the tables or constants must be added here too.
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
  // HLG and PQ can exceed SDR white and need the tone map; the other curves go directly from gamut
  // matrix to encoder.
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
      // Entries are spaced by the square root of light, which gives the dark end more of them: 100
      // cd/m² sits at u = 0.1, position 409.5, where linear spacing would put it near 41.
      const double u = static_cast<double>(i) / (kToneMapEntries - 1);
      const double nits = kPqMaximumNits * u * u;
      const double mapped = color::BT2390ToneMap::toneMap(nits, source.peakLuminance);
      // The table holds output divided by input, so one factor can scale all three channels. Entry
      // 0 would be 0 / 0 and is set to 1.
      toneMapTable_[static_cast<std::size_t>(i)] = nits > 0.0 ? static_cast<float>(mapped / nits) : 1.0f;
    }
  }
  if (hlg_) {
    ootfTable_.resize(kEotfEntries);
    for (int i = 0; i < kEotfEntries; ++i) {
      const double u = static_cast<double>(i) / (kEotfEntries - 1);
      // The floor of 1e-6 keeps the power finite at zero when the exponent is negative. It applies
      // to the first five entries, where u is below 0.001.
      ootfTable_[static_cast<std::size_t>(i)] = static_cast<float>(std::pow(std::max(u * u, 1e-6), hlgGammaMinusOne_));
    }
  }
  encodeTable_.resize(kEncodeEntries);
  constexpr auto bt709 = static_cast<std::uint32_t>(core::VTTransferFunction::bt709);
  for (int i = 0; i < kEncodeEntries; ++i) {
    // Square-root spacing again, so encode must take the root of its argument before the lookup:
    // relative light 0.01 is found at position 409.5.
    const float u = static_cast<float>(i) / (kEncodeEntries - 1);
    encodeTable_[static_cast<std::size_t>(i)] = reference::forwardTransfer(u * u * kSdrWhiteNits, bt709, kSdrWhiteNits);
  }
}

[[gnu::always_inline]] inline float Rec709OutputTransform::eotf(float code) const { return lookUp(eotfTable_, code); }

[[gnu::always_inline]] inline float Rec709OutputTransform::toneMapRatio(float nits) const {
  // Negative luminance is raised to zero before the root, and luminance above 10000 cd/m² uses the
  // last entry's ratio.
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
    // With a gamma of 1.2, a peak of 1000 cd/m² and ys = 0.25, the gain is 1000 × 0.25^0.2, about
    // 758.
    const float gain = hlgPeak_ * lookUp(ootfTable_, std::sqrt(std::min(ys, 1.0f)));
    for (float& channel : light) channel *= gain;
  }
  std::array<float, 3> target{};
  for (std::size_t row = 0; row < 3; ++row) {
    target[row] = gamut_[row][0] * light[0] + gamut_[row][1] * light[1] + gamut_[row][2] * light[2];
  }
  if (toneMaps_) {
    // The BT.709 luminance weights apply because the channels are already in BT.709 primaries at
    // this point; sourceLuma_ would be wrong here.
    const float luminance = 0.2126f * target[0] + 0.7152f * target[1] + 0.0722f * target[2];
    const float ratio = toneMapRatio(luminance);
    for (float& channel : target) channel *= ratio;
  }
  return {encode(target[0] / kSdrWhiteNits), encode(target[1] / kSdrWhiteNits), encode(target[2] / kSdrWhiteNits)};
}

// The length of y sets the number of pixels. The other five spans must be at least as long, since
// nothing checks them.
void Rec709OutputTransform::encodedRGBRow(std::span<const std::uint16_t> y, std::span<const std::uint16_t> cb,
                                          std::span<const std::uint16_t> cr, std::span<float> r, std::span<float> g,
                                          std::span<float> b) const {
  std::size_t x = 0;
  if (transformHasAvx2()) {
    // Narrowed to float before the derived constants are formed, as in decodeYCbCr, so both paths
    // work with identical values.
    const auto kr = static_cast<float>(weights_.kr), kb = static_cast<float>(weights_.kb);
    const RowTransform row{
        .black = static_cast<float>(levels_.black),
        .lumaRange = static_cast<float>(levels_.lumaRange),
        .chromaRange = static_cast<float>(levels_.chromaRange),
        .kr = kr,
        .kb = kb,
        .kg = 1.0f - kr - kb,
        .redFromCr = 2.0f * (1.0f - kr),
        .blueFromCb = 2.0f * (1.0f - kb),
        .sourceLuma = sourceLuma_,
        .gamut = gamut_,
        .hlg = hlg_,
        .toneMaps = toneMaps_,
        .hlgPeak = hlgPeak_,
        .eotf = eotfTable_.data(),
        .eotfEntries = static_cast<int>(eotfTable_.size()),
        .ootf = ootfTable_.data(),
        .ootfEntries = static_cast<int>(ootfTable_.size()),
        .toneMap = toneMapTable_.data(),
        .toneMapEntries = static_cast<int>(toneMapTable_.size()),
        .encode = encodeTable_.data(),
        .encodeEntries = static_cast<int>(encodeTable_.size()),
    };
    // Rounds down to whole groups of eight: of 1923 pixels, 1920 go through AVX2 and 3 through the
    // loop below. Without AVX2, x stays 0 and the loop does the entire row.
    x = y.size() / 8 * 8;
    encodedRGBRowAvx2(row, y.data(), cb.data(), cr.data(), x, r.data(), g.data(), b.data());
  }
  for (; x < y.size(); ++x) {
    const auto rgb = encodedRGB(y[x], cb[x], cr[x]);
    r[x] = rgb[0];
    g[x] = rgb[1];
    b[x] = rgb[2];
  }
}

}  // namespace qel::capture
