// The colour transform of the output packers: any source the attachments
// describe, to BT.709 / BT.1886 at video range, the signal an SDR card
// output carries.
//
// Per pixel: decode with the source matrix and range; the source transfer to
// light in cd/m² (BT.709 and sRGB with white at 100 cd/m², PQ absolute, HLG
// through its OOTF at the source peak, ST 428-1 relative to the same
// white); BT.2390 from the peak down to 100 cd/m² for PQ and HLG; the
// primaries to BT.709 in linear light, clipped to [0, 100] cd/m², never
// wrapped; BT.1886 encoding and the BT.709 matrix. The curves are read from
// tables built once per source description, so a pixel costs lookups, not
// powers.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "capture/decklink/gpu_converter_params.hpp"

namespace qel::capture {

// Y'CbCr ↔ R'G'B' weights of the three matrix codes.
struct LumaWeights {
  double kr;
  double kb;
};
LumaWeights lumaWeights(std::int32_t matrixCode);

// The sample levels of a 10-bit-scaled picture ('8-bit' codes are v << 2,
// so their full-range white is 1020, not 1023).
struct SampleLevels {
  double black;        // Y' code of black
  double lumaRange;    // Y' code span black to white
  double chromaRange;  // Cb/Cr code span from −0.5 to +0.5
  static SampleLevels of(bool fullRange, bool tenBit);
};

// The R'G'B' video levels of 'r210' rows: R'G'B' 0 is code 64, 1 is 940.
inline constexpr double kR210Black = 64.0;
inline constexpr double kR210Range = 876.0;

// R'G'B' (nominally 0 to 1) from 10-bit-scaled Y'CbCr codes.
std::array<float, 3> decodeYCbCr(float y, float cb, float cr, const SampleLevels& levels, const LumaWeights& weights);

// The constants the transform derives from a block, for the GL kernels.
PackColour packColour(const PackParams& source);

class Rec709OutputTransform {
 public:
  // For a source described by the block's matrix, transfer, primaries,
  // range, depth and peak.
  explicit Rec709OutputTransform(const PackParams& source);

  // Whether the block describes a source that needs no conversion at all:
  // video range and BT.709 in all three codes.
  static bool isIdentity(const PackParams& source);
  // Whether this transform was built for the block's source.
  bool matches(const PackParams& source) const;

  // BT.709-encoded R'G'B' in [0, 1] of one pixel's 10-bit-scaled codes.
  std::array<float, 3> encodedRGB(float y, float cb, float cr) const;
  // encodedRGB of each pixel of a row, into r, g and b (each as long as y).
  // Eight pixels at a time where the processor has AVX2, with the same
  // arithmetic in the same order: the values are those of encodedRGB, bit for
  // bit.
  void encodedRGBRow(std::span<const std::uint16_t> y, std::span<const std::uint16_t> cb,
                     std::span<const std::uint16_t> cr, std::span<float> r, std::span<float> g,
                     std::span<float> b) const;

 private:
  float eotf(float code) const;
  float toneMapRatio(float nits) const;
  float encode(float relative) const;

  PackParams source_;
  SampleLevels levels_;
  LumaWeights weights_;
  std::array<float, 3> sourceLuma_{};
  std::array<std::array<float, 3>, 3> gamut_{};
  bool hlg_ = false;
  bool toneMaps_ = false;
  float hlgPeak_ = 1000.0f;
  float hlgGammaMinusOne_ = 0.2f;
  std::vector<float> eotfTable_;     // code in [0, 1] → cd/m² (HLG: scene light 0 to 1)
  std::vector<float> ootfTable_;     // sqrt(scene luminance) → Ys^(γ − 1)
  std::vector<float> toneMapTable_;  // sqrt(cd/m² / 10000) → mapped ÷ input luminance
  std::vector<float> encodeTable_;   // sqrt(light / 100) → BT.1886 code
};

}  // namespace qel::capture
