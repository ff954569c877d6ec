/*
 * Proves that the integer fast path writes the same codes as the reference kernel. The first tests
 * take its building block alone: a division by a constant, set up for one input range, is compared
 * with the true floor and with the reference's code maps. The later ones fill source buffers, run
 * convertSamplesReference once, then convertFast for each supported instruction set, and compare
 * the targets sample by sample. The exhaustive colour test replaces the reference run by tables of
 * its code maps. Random inputs use fixed seeds, so a failure repeats.
 */
#include "codecs/frame_conversion_fast_path.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "codecs/gpu_frame_processor.hpp"

namespace qel::codecs {
namespace {

using platform::fourCC;
using platform::FourCharCode;
using platform::PixelBuffer;

constexpr std::uint32_t kBiPlanar = static_cast<std::uint32_t>(SourceKind::biPlanar);
constexpr std::uint32_t kRgbTexture = static_cast<std::uint32_t>(SourceKind::rgbTexture);

std::string nameOf(FastPathInstructions instructions) {
  return instructions == FastPathInstructions::avx2 ? "avx2" : "baseline";
}

// Every bi-planar layout: depth, range and subsampling.
std::vector<YuvLayout> allLayouts() {
  std::vector<YuvLayout> layouts;
  // Two depths, two ranges and three subsamplings make twelve layouts.
  for (std::uint32_t depth : {8u, 10u}) {
    for (bool full : {false, true}) {
      for (auto [h, v] : {std::pair{1u, 1u}, {2u, 1u}, {2u, 2u}}) layouts.push_back({depth, full, h, v});
    }
  }
  return layouts;
}

// Uses one size for input and output and sets kind to biPlanar; the BGRA tests overwrite kind
// after the call.
ConversionParams paramsFor(const YuvLayout& from, const YuvLayout& to, int width, int height) {
  ConversionParams p;
  p.sd = from.bitDepth;
  p.sf = from.fullRange ? 1 : 0;
  p.sh = from.horizontal;
  p.sv = from.vertical;
  p.td = to.bitDepth;
  p.tf = to.fullRange ? 1 : 0;
  p.th = to.horizontal;
  p.tv = to.vertical;
  p.kind = kBiPlanar;
  p.width = p.outWidth = static_cast<std::uint32_t>(width);
  p.height = p.outHeight = static_cast<std::uint32_t>(height);
  return p;
}

// The reference's unclamped-then-clamped code for every value of a map's
// domain against a division built for it.
template <class Division>
void expectExactOver(const CodeMap& map, const Division& division, std::int64_t from, std::int64_t to,
                     const std::string& what) {
  for (std::int64_t v = from; v <= to; ++v) {
    // The division gives the unclamped code, so the map's limits are applied here before the
    // comparison with apply, which returns the final code.
    const std::int64_t fast = std::clamp(division(v), map.low, map.high);
    if (fast != map.apply(v)) {
      ADD_FAILURE() << what << " at " << v << ": " << fast << " != " << map.apply(v);
      return;
    }
  }
}

// ---- The divisions ----

TEST(ExactAffineDivisionTest, MatchesFloorDivisionOverWholeRanges) {
  // Small signed ranges, every step, against the definition.
  for (std::int64_t a : {0, 1, 3, 7, 255, 1023}) {
    // Negative offsets make the dividend negative for small x, where plain C++ division would
    // truncate: −7 over 3 is −2 in C++ but −3 as a floor.
    for (std::int64_t b : {-1000, -7, 0, 5, 4096}) {
      for (std::int64_t c : {1, 2, 3, 219, 876, 65535}) {
        const auto wide = ExactAffineDivision::make(a, b, c, -300, 300);
        ASSERT_TRUE(wide) << a << " " << b << " " << c;
        for (std::int64_t x = -300; x <= 300; ++x) {
          ASSERT_EQ((*wide)(x), floorDiv(a * x + b, c)) << a << "x + " << b << " over " << c << " at " << x;
        }
        // The narrow form may decline a range, so it is checked only where make returns one; the
        // wide form must exist for each combination here.
        if (const auto narrow = NarrowAffineDivision::make(a, b, c, 0, 40)) {
          for (std::int64_t x = 0; x <= 40; ++x) ASSERT_EQ((*narrow)(x), floorDiv(a * x + b, c));
        }
      }
    }
  }
}

TEST(ExactAffineDivisionTest, RefusesWhatItCannotHold) {
  EXPECT_FALSE(ExactAffineDivision::make(-1, 0, 3, 0, 10));
  EXPECT_FALSE(ExactAffineDivision::make(1, 0, 0, 0, 10));
  EXPECT_FALSE(ExactAffineDivision::make(1, 0, 3, 10, 0));
  // A multiplier of 2^32 or more: a large factor over a wide range.
  EXPECT_FALSE(ExactAffineDivision::make(std::int64_t{1} << 40, 0, 3, 0, 1 << 20));
  // 16-bit lanes: t past 2^16 has no narrow form.
  EXPECT_FALSE(NarrowAffineDivision::make(2, 0, 3, 0, 40000));
  EXPECT_TRUE(NarrowAffineDivision::make(1, 0, 3, 0, 40000));
}

// Every Y'CbCr code and every chroma filter sum the loops can meet, for all
// depths and ranges: small enough to walk whole.
TEST(ExactAffineDivisionTest, YCbCrMapsAreExactOverTheirDomains) {
  for (const auto& from : allLayouts()) {
    for (const auto& to : allLayouts()) {
      // Keeps one layout per depth and range, which leaves 4 × 4 pairs; subsampling comes in
      // through the weight sums tried below.
      if (from.horizontal != 1 || from.vertical != 1 || to.horizontal != 1 || to.vertical != 1) continue;
      const ConversionParams p = paramsFor(from, to, 1, 1);
      const std::int64_t largest = (std::int64_t{1} << p.sd) - 1;
      const std::string what =
          std::to_string(p.sd) + (p.sf ? "f" : "v") + "→" + std::to_string(p.td) + (p.tf ? "f" : "v");
      const CodeMap luma = lumaCodeMap(p);
      const auto wideLuma = ExactAffineDivision::ofCodeMap(luma, 0, largest);
      ASSERT_TRUE(wideLuma) << what;
      expectExactOver(luma, *wideLuma, 0, largest, what + " luma");
      if (const auto narrow = NarrowAffineDivision::ofCodeMap(luma, 0, largest)) {
        expectExactOver(luma, *narrow, 0, largest, what + " narrow luma");
      }
      // The chroma input is a weighted sum, not one code: weights 1, 2, 1 on two rows add up to 8,
      // so a 10-bit sum reaches 8 · 1023 = 8184. The map divides the weight out again.
      for (std::int64_t weights : {2, 4, 8}) {
        const CodeMap chroma = chromaCodeMap(p, weights);
        const auto wide = ExactAffineDivision::ofCodeMap(chroma, 0, weights * largest);
        ASSERT_TRUE(wide) << what;
        expectExactOver(chroma, *wide, 0, weights * largest, what + " chroma");
        if (const auto narrow = NarrowAffineDivision::ofCodeMap(chroma, 0, weights * largest)) {
          expectExactOver(chroma, *narrow, 0, weights * largest, what + " narrow chroma");
        }
      }
    }
  }
}

// The RGB maps' domains run to millions: each is checked at both ends and
// on both sides of every step of its output (where a wrong floor would
// show), plus a random sample.
TEST(ExactAffineDivisionTest, RgbMapsAreExactAtEveryStep) {
  std::mt19937_64 random(11);
  for (std::uint32_t matrix : {0u, 1u, 2u}) {
    for (std::uint32_t depth : {8u, 10u}) {
      for (std::uint32_t full : {0u, 1u}) {
        ConversionParams p;
        p.matrix = matrix;
        p.td = depth;
        p.tf = full;
        const std::int64_t q = 255;
        struct Case {
          CodeMap map;
          std::int64_t from, to;
        };
        // The matrix weights add up to 10000, so the luma sum runs from 0 to 10000 · 255 =
        // 2550000.
        std::vector<Case> cases{{rgbLumaCodeMap(p, q), 0, 10000 * q}};
        for (std::int64_t weights : {2, 4, 8}) {
          for (bool red : {false, true}) {
            // A colour difference, 10000 · B or R minus the luma sum, can have either sign; with a
            // weight sum of 8 the domain is ±20400000.
            cases.push_back({rgbChromaCodeMap(p, q, weights, red), -weights * 10000 * q, weights * 10000 * q});
          }
        }
        for (const auto& c : cases) {
          const std::string what = "matrix " + std::to_string(matrix) + ", " + std::to_string(depth) +
                                   (full ? "f" : "v") + ", denominator " + std::to_string(c.map.denominator);
          const auto division = ExactAffineDivision::ofCodeMap(c.map, c.from, c.to);
          ASSERT_TRUE(division) << what;
          // A failed ASSERT returns from the lambda only, so the walk goes on after a mismatch.
          const auto check = [&](std::int64_t v) {
            // The division is made for this range and no further, and the probes two below or
            // above a step can fall outside it.
            if (v < c.from || v > c.to) return;
            ASSERT_EQ(std::clamp((*division)(v), c.map.low, c.map.high), c.map.apply(v)) << what << " at " << v;
          };
          check(c.from);
          check(c.to);
          // The unclamped value steps up by one at each v where
          // 2·(v − bias)·N + D crosses a multiple of 2D.
          for (std::int64_t value = (*division)(c.from); value <= (*division)(c.to); ++value) {
            // The step is located with the exact formula, not with the division under test, so a
            // misplaced step in the latter can't move the points being checked.
            std::int64_t low = c.from, high = c.to;  // first v whose value reaches `value`
            while (low < high) {
              // Written this way the middle rounds towards low for negative values too: −3 and −2
              // give −3. With (low + high) / 2 they would give −2, equal to high, and the search
              // could loop forever.
              const std::int64_t middle = low + (high - low) / 2;
              // Adding D before dividing by 2D rounds halves up: if (v − bias) · N is half of D,
              // the quotient is (D + D) / 2D = 1.
              const std::int64_t exact =
                  c.map.add +
                  floorDiv(2 * (middle - c.map.bias) * c.map.numerator + c.map.denominator, 2 * c.map.denominator);
              if (exact >= value) {
                high = middle;
              } else {
                low = middle + 1;
              }
            }
            for (std::int64_t v = low - 2; v <= low + 2; ++v) check(v);
          }
          for (int i = 0; i < 2000; ++i) {
            check(c.from + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(c.to - c.from + 1)));
          }
        }
      }
    }
  }
}

// ---- Whole conversions against the reference kernel ----

PixelBufferRef randomBuffer(FourCharCode code, int width, int height, std::mt19937& random) {
  auto buffer = *PixelBuffer::create(code, width, height);
  for (std::size_t plane = 0; plane < buffer->planeCount(); ++plane) {
    for (auto& byte : buffer->planeBytes(plane)) byte = static_cast<std::uint8_t>(random());
  }
  return buffer;
}

// A plane as the reference's texture: 8-bit codes, or whole 16-bit words
// (random low bits included, which the kernels must ignore).
KernelImage planeImage(const PixelBuffer& buffer, std::size_t plane, bool tenBit) {
  KernelImage image = KernelImage::makeCodes(tenBit ? TexelKind::unorm16 : TexelKind::unorm8, buffer.planeWidth(plane),
                                             buffer.planeHeight(plane), plane == 0 ? 1 : 2);
  // Runs on from row to row because codes has no gaps between rows; row() has to give just the
  // plane's samples for the two to stay in step.
  std::size_t i = 0;
  for (int y = 0; y < buffer.planeHeight(plane); ++y) {
    const auto row = buffer.row(plane, y);
    for (std::size_t b = 0; b < row.size(); b += tenBit ? 2 : 1) {
      // Low byte first: 0xC0, 0x12 becomes 0x12C0, whose top ten bits are the code 75.
      image.codes[i++] = tenBit ? static_cast<std::uint16_t>(row[b] | (row[b + 1] << 8)) : row[b];
    }
  }
  return image;
}

KernelImage rgbaImage(const PixelBuffer& bgra) {
  KernelImage image = KernelImage::makeCodes(TexelKind::unorm8, bgra.width(), bgra.height(), 4);
  for (int y = 0; y < bgra.height(); ++y) {
    const auto row = bgra.row(0, y);
    for (int x = 0; x < bgra.width(); ++x) {
      // Swaps blue and red: output channels 0, 1, 2, 3 read bytes 2, 1, 0, 3.
      for (int c = 0; c < 4; ++c) image.codes[(y * bgra.width() + x) * 4 + c] = row[4 * x + (c < 3 ? 2 - c : 3)];
    }
  }
  return image;
}

// In the chroma plane x counts single components, so Cb is at even x and Cr at odd x. The shift by
// 6 drops the low bits of a 10-bit word and leaves a code comparable with the reference's.
std::uint16_t codeAt(const PixelBuffer& buffer, std::size_t plane, int x, int y, bool tenBit) {
  const auto row = buffer.row(plane, y);
  return tenBit ? static_cast<std::uint16_t>((row[2 * x] | (row[2 * x + 1] << 8)) >> 6) : row[x];
}

// Every code the reference writes, and 10-bit targets' low bits zero.
void expectSameAsReference(const ConvertedPlanes& expected, const PixelBuffer& target, bool tenBit,
                           const std::string& what) {
  for (int y = 0; y < expected.lumaHeight; ++y) {
    for (int x = 0; x < expected.lumaWidth; ++x) {
      // A failed ASSERT leaves only this helper; the calling test goes on with its next
      // instruction set or size.
      ASSERT_EQ(codeAt(target, 0, x, y, tenBit), expected.luma[y * expected.lumaWidth + x])
          << what << ": luma " << x << "," << y;
      if (tenBit) ASSERT_EQ(target.row(0, y)[2 * x] & 0x3F, 0) << what;
    }
  }
  for (int y = 0; y < expected.chromaHeight; ++y) {
    for (int x = 0; x < 2 * expected.chromaWidth; ++x) {
      ASSERT_EQ(codeAt(target, 1, x, y, tenBit), expected.chroma[y * 2 * expected.chromaWidth + x])
          << what << ": chroma " << x / 2 << "," << y << (x % 2 ? " Cr" : " Cb");
    }
  }
}

// Odd sizes leave edge chroma samples that cover fewer pixels than the others, and a size of 1 has
// no neighbours to filter. Widths 33, 34, 67 and 130 leave one, two or three pixels after blocks
// of 16 or 32, so the remainder of a block loop gets work too.
const std::pair<int, int> kSizes[] = {{1, 1}, {2, 2},  {3, 3},  {1, 5},  {5, 1},  {7, 4},
                                      {4, 7}, {34, 6}, {33, 9}, {67, 5}, {130, 4}};

TEST(FrameConversionFastPathTest, BiPlanarConversionsMatchTheReference) {
  std::mt19937 random(5);
  for (const auto& from : allLayouts()) {
    for (const auto& to : allLayouts()) {
      if (from == to) continue;  // a plane copy, never converted
      const FourCharCode fromCode = *GpuFrameProcessor::biPlanarCode(from);
      const FourCharCode toCode = *GpuFrameProcessor::biPlanarCode(to);
      for (auto [width, height] : kSizes) {
        const auto source = randomBuffer(fromCode, width, height, random);
        const ConversionParams p = paramsFor(from, to, width, height);
        ASSERT_TRUE(hasFastConversion(p, fromCode));
        const KernelImage luma = planeImage(*source, 0, from.bitDepth == 10);
        const KernelImage chroma = planeImage(*source, 1, from.bitDepth == 10);
        ConvertedPlanes expected;
        // Runs once per pair and size; the loop below holds each instruction set against this one
        // result.
        convertSamplesReference(p, {&luma, &chroma, {}}, expected);
        for (const auto instructions : supportedFastPathInstructions()) {
          // A new target for each run, so codes left by an earlier instruction set can't stand in
          // for ones that were not written.
          auto target = *PixelBuffer::create(toCode, width, height);
          ASSERT_TRUE(convertFast(p, *source, *target, instructions));
          const std::string what = platform::fourCCText(fromCode) + " → " + platform::fourCCText(toCode) + " " +
                                   std::to_string(width) + "×" + std::to_string(height) + " " + nameOf(instructions);
          expectSameAsReference(expected, *target, to.bitDepth == 10, what);
        }
      }
    }
  }
}

TEST(FrameConversionFastPathTest, BgraConversionsMatchTheReference) {
  std::mt19937 random(6);
  for (std::uint32_t matrix : {0u, 1u, 2u}) {
    for (const auto& to : allLayouts()) {
      const FourCharCode toCode = *GpuFrameProcessor::biPlanarCode(to);
      for (auto [width, height] : kSizes) {
        const auto source = randomBuffer(fourCC("BGRA"), width, height, random);
        // The source is described as full-range 8-bit 4:4:4. kind and matrix must be set after
        // paramsFor, which returns a bi-planar description.
        ConversionParams p = paramsFor({8, true, 1, 1}, to, width, height);
        p.kind = kRgbTexture;
        p.matrix = matrix;
        ASSERT_TRUE(hasFastConversion(p, fourCC("BGRA")));
        const KernelImage rgba = rgbaImage(*source);
        ConvertedPlanes expected;
        convertSamplesReference(p, {&rgba, nullptr, {}}, expected);
        for (const auto instructions : supportedFastPathInstructions()) {
          auto target = *PixelBuffer::create(toCode, width, height);
          ASSERT_TRUE(convertFast(p, *source, *target, instructions));
          const std::string what = "BGRA → " + platform::fourCCText(toCode) + " matrix " + std::to_string(matrix) +
                                   " " + std::to_string(width) + "×" + std::to_string(height) + " " +
                                   nameOf(instructions);
          expectSameAsReference(expected, *target, to.bitDepth == 10, what);
        }
      }
    }
  }
}

// Every 8-bit (R, G, B) through the per-pixel path (a 4:4:4 target, so
// each chroma sample is one pixel's), against the reference's arithmetic:
// 2^24 pixels in frames of 4096 × 256. The expected codes come from the
// reference's maps tabulated over every value of their sums; the copies for
// other instruction sets must give the same bytes.
TEST(FrameConversionFastPathTest, EveryBgraColourConvertsExactly) {
  constexpr int kWidth = 4096, kHeight = 256;
  ConversionParams p = paramsFor({8, true, 1, 1}, {8, false, 1, 1}, kWidth, kHeight);
  p.kind = kRgbTexture;
  p.matrix = 0;  // BT.709
  const MatrixWeights k = matrixWeights(p.matrix);
  constexpr std::int64_t kSpan = 10000 * 255;
  // Entry i holds map.apply(step · (from + i)) for 2 · 2550000 + 1 inputs. A byte is wide enough
  // because the target is 8-bit.
  const auto tabulate = [](const CodeMap& map, std::int64_t from, std::int64_t step) {
    std::vector<std::uint8_t> table(static_cast<std::size_t>(2 * kSpan + 1));
    for (std::int64_t i = 0; i <= 2 * kSpan; ++i) table[static_cast<std::size_t>(i)] = map.apply(step * (from + i));
    return table;
  };
  // Indexed by Ysum, and by the colour difference + 10000·255.
  const auto luma = tabulate(rgbLumaCodeMap(p, 255), 0, 1);
  // The map is built for a weight sum of 2, so the step doubles a single pixel's difference. A
  // grey pixel has a difference of 0 and lands on index 2550000.
  const auto cb = tabulate(rgbChromaCodeMap(p, 255, 2, false), -kSpan, 2);
  const auto cr = tabulate(rgbChromaCodeMap(p, 255, 2, true), -kSpan, 2);

  auto source = *PixelBuffer::create(fourCC("BGRA"), kWidth, kHeight);
  const auto instructionSets = supportedFastPathInstructions();
  std::vector<PixelBufferRef> targets;
  for (std::size_t i = 0; i < instructionSets.size(); ++i) {
    targets.push_back(*PixelBuffer::create(fourCC("444v"), kWidth, kHeight));
  }
  // A frame of 4096 · 256 holds 2^20 pixels, so 16 frames cover the 2^24 colours.
  for (std::uint32_t frame = 0; frame < (1u << 24) / (kWidth * kHeight); ++frame) {
    for (int y = 0; y < kHeight; ++y) {
      std::uint8_t* row = source->row(0, y).data();
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        // A running colour number with blue in the low byte: frame 1, row 0, column 0 is 0x100000,
        // which is R = 16, G = 0, B = 0.
        const std::uint32_t rgb = (frame * kHeight + static_cast<std::uint32_t>(y)) * kWidth + x;
        row[4 * x] = static_cast<std::uint8_t>(rgb);
        row[4 * x + 1] = static_cast<std::uint8_t>(rgb >> 8);
        row[4 * x + 2] = static_cast<std::uint8_t>(rgb >> 16);
        row[4 * x + 3] = 255;
      }
    }
    for (std::size_t i = 0; i < instructionSets.size(); ++i) {
      ASSERT_TRUE(convertFast(p, *source, *targets[i], instructionSets[i]));
    }
    for (int y = 0; y < kHeight; ++y) {
      const std::uint8_t* in = source->row(0, y).data();
      const std::uint8_t* outLuma = targets[0]->row(0, y).data();
      const std::uint8_t* outChroma = targets[0]->row(1, y).data();
      for (int x = 0; x < kWidth; ++x) {
        const std::int64_t b = in[4 * x], g = in[4 * x + 1], r = in[4 * x + 2];
        const std::int64_t sum = k.kr * r + k.kg * g + k.kb * b;
        const bool same = outLuma[x] == luma[sum] && outChroma[2 * x] == cb[10000 * b - sum + kSpan] &&
                          outChroma[2 * x + 1] == cr[10000 * r - sum + kSpan];
        if (!same) {
          FAIL() << "(" << r << ", " << g << ", " << b << ") gives " << int{outLuma[x]} << ", " << int{outChroma[2 * x]}
                 << ", " << int{outChroma[2 * x + 1]} << " instead of " << int{luma[sum]} << ", "
                 << int{cb[10000 * b - sum + kSpan]} << ", " << int{cr[10000 * r - sum + kSpan]};
        }
      }
      // targets[0] has just been checked against the tables in this row, so equal bytes prove the
      // others right without another lookup.
      for (std::size_t i = 1; i < targets.size(); ++i) {
        for (std::size_t plane = 0; plane < 2; ++plane) {
          const auto want = targets[0]->row(plane, y), got = targets[i]->row(plane, y);
          ASSERT_TRUE(std::equal(want.begin(), want.end(), got.begin(), got.end()))
              << nameOf(instructionSets[i]) << " differs in plane " << plane << " of row " << y;
        }
      }
    }
  }
}

TEST(FrameConversionFastPathTest, OnlyOneSizeWithoutPrefilteredChromaIsFast) {
  ConversionParams p = paramsFor({8, false, 2, 2}, {10, false, 2, 2}, 16, 8);
  EXPECT_TRUE(hasFastConversion(p, fourCC("420v")));
  p.outWidth = 8;
  EXPECT_FALSE(hasFastConversion(p, fourCC("420v")));
  // Starts afresh, since p still asks for the smaller output width.
  p = paramsFor({8, true, 1, 1}, {8, false, 2, 2}, 16, 8);
  p.kind = kRgbTexture;
  EXPECT_TRUE(hasFastConversion(p, fourCC("BGRA")));
  EXPECT_FALSE(hasFastConversion(p, fourCC("RGhA")));
  // With pad set, chroma comes from a second, already filtered image instead of the source pixels.
  p.pad = 1;
  EXPECT_FALSE(hasFastConversion(p, fourCC("BGRA")));
}

}  // namespace
}  // namespace qel::codecs
