// The GLSL frame-conversion programs against their CPU reference on the
// machine's GL (llvmpipe in CI): integer outputs must agree exactly, float
// outputs bit for bit. Plus hand-computed values for the reference itself.
#include "codecs/frame_conversion_kernels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

#include "codecs/gl_frame_kernels.hpp"
#include "support/gpu_test_context.hpp"

namespace qel::codecs {
namespace {

// ---- Hand-computed values of the reference ----

ConversionParams yuvParams(std::uint32_t sd, std::uint32_t sf, std::uint32_t td, std::uint32_t tf) {
  ConversionParams p;
  p.sd = sd;
  p.sf = sf;
  p.td = td;
  p.tf = tf;
  return p;
}

TEST(FrameConversionArithmeticTest, LumaAndChromaCodesFollowTheSampleConventions) {
  struct Case {
    ConversionParams params;
    std::int64_t code;
    std::int64_t luma;
    std::int64_t chroma;  // the same code read as chroma (one weight unit)
  };
  // The clamping limits show in the rows: 0 to 255 for 8-bit full range, 1 to 254 for 8-bit video,
  // 4 to 1019 for 10-bit video. White read as chroma is (235 − 128) · 255 / 224 + 128 = 249.8, so
  // 250. From 10 to 8 bits a video code is divided by four: 66 / 4 = 16.5.
  const Case cases[] = {
      {yuvParams(8, 0, 8, 1), 16, 0, 1},  // video black → full 0; chroma 16 → (16-128)·255/224+128 = 0.5 → 1
      {yuvParams(8, 0, 8, 1), 235, 255, 250},   // video white → full 255
      {yuvParams(8, 0, 8, 1), 4, 0, 0},         // below black clamps to 0
      {yuvParams(8, 1, 8, 0), 0, 16, 16},       // full 0 → video 16; chroma 0 → 128 − 112 = 16
      {yuvParams(8, 0, 10, 0), 128, 512, 512},  // neutral stays neutral
      {yuvParams(8, 0, 10, 1), 128, 523, 512},  // 112·1023/219 = 523.18
      {yuvParams(10, 0, 10, 0), 0, 4, 4},       // reserved codes are never written
      {yuvParams(10, 0, 10, 0), 1023, 1019, 1019},
      {yuvParams(8, 0, 8, 0), 255, 254, 254},
      {yuvParams(10, 0, 8, 0), 66, 17, 17},  // 16.5 rounds up
  };
  for (const auto& c : cases) {
    if (c.luma >= 0) EXPECT_EQ(lumaCodeMap(c.params).apply(c.code), c.luma) << c.code;
    EXPECT_EQ(chromaCodeMap(c.params, 1).apply(c.code), c.chroma) << c.code;
  }
}

TEST(FrameConversionArithmeticTest, RgbWhiteAndBlackAreNeutralUnderEveryMatrix) {
  for (std::uint32_t matrix : {0u, 1u, 2u}) {
    ConversionParams p;
    p.kind = static_cast<std::uint32_t>(SourceKind::rgbTexture);
    p.matrix = matrix;
    p.width = p.outWidth = 2;
    p.height = p.outHeight = 2;
    // With 4:2:0 the 2 × 2 frame has four luma samples and a single Cb, Cr pair, which gives the
    // vector lengths compared below.
    p.th = p.tv = 2;
    KernelImage white = KernelImage::makeCodes(TexelKind::unorm8, 2, 2, 4);
    std::fill(white.codes.begin(), white.codes.end(), 255);
    ConvertedPlanes out;
    convertSamplesReference(p, {&white, nullptr, {}}, out);
    EXPECT_EQ(out.luma, (std::vector<std::uint16_t>{235, 235, 235, 235})) << matrix;
    // R = G = B makes both colour differences zero whatever the matrix, so chroma must be exactly
    // 128; weights that don't add up to one would tint it.
    EXPECT_EQ(out.chroma, (std::vector<std::uint16_t>{128, 128})) << matrix;
    KernelImage black = KernelImage::makeCodes(TexelKind::unorm8, 2, 2, 4);
    // out still holds the white result. Comparing whole vectors shows that the reference replaces
    // its content rather than appending to it.
    convertSamplesReference(p, {&black, nullptr, {}}, out);
    EXPECT_EQ(out.luma, (std::vector<std::uint16_t>{16, 16, 16, 16})) << matrix;
    EXPECT_EQ(out.chroma, (std::vector<std::uint16_t>{128, 128})) << matrix;
  }
}

// BT.709 pure red: Y = 0.2126, Cb = −0.2126/1.8556, Cr = 0.7874/1.5748 = 0.5.
TEST(FrameConversionArithmeticTest, RgbRedFollowsTheMatrix) {
  ConversionParams p;
  p.kind = static_cast<std::uint32_t>(SourceKind::rgbTexture);
  p.width = p.outWidth = 1;
  p.height = p.outHeight = 1;
  p.th = p.tv = 1;
  KernelImage red = KernelImage::makeCodes(TexelKind::unorm8, 1, 1, 4);
  // Green, blue and alpha stay at zero. p.matrix keeps its default, so the BT.709 numbers below
  // also pin what that default is.
  red.codes[0] = 255;
  ConvertedPlanes out;
  convertSamplesReference(p, {&red, nullptr, {}}, out);
  EXPECT_EQ(out.luma[0], 63);     // 16 + 0.2126·219 = 62.56
  EXPECT_EQ(out.chroma[0], 102);  // 128 − 0.11457·224 = 102.34
  EXPECT_EQ(out.chroma[1], 240);  // 128 + 0.5·224
}

// 4:4:4 to 4:2:0: columns 2x−1, 2x, 2x+1 weighted 1, 2, 1 on rows 2y and
// 2y+1; the leftmost column clamps to column 0. Averages that land on .5 round up.
TEST(FrameConversionArithmeticTest, ChromaIsFilteredInTheCodeDomain) {
  // Depth and range are the same on both sides, so these codes map to themselves and the result
  // shows the filter alone.
  ConversionParams p = yuvParams(8, 0, 8, 0);
  p.sh = p.sv = 1;
  p.th = p.tv = 2;
  p.width = p.outWidth = 4;
  p.height = p.outHeight = 2;
  KernelImage luma = KernelImage::makeCodes(TexelKind::unorm8, 4, 2, 1);
  std::fill(luma.codes.begin(), luma.codes.end(), 100);
  KernelImage chroma = KernelImage::makeCodes(TexelKind::unorm8, 4, 2, 2);
  // The rows differ by 1 so that leaving one out shows: the upper row alone gives (110 + 240 +
  // 130) / 4 = 120 at x = 1, not 121.
  const std::uint16_t cbRows[2][4] = {{100, 110, 120, 130}, {101, 111, 121, 131}};
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      chroma.codes[(y * 4 + x) * 2] = cbRows[y][x];
      chroma.codes[(y * 4 + x) * 2 + 1] = 128;
    }
  }
  ConvertedPlanes out;
  convertSamplesReference(p, {&luma, &chroma, {}}, out);
  // x = 0: (100 + 2·100 + 110 + 101 + 2·101 + 111) / 8 = 103.0
  // x = 1: (110 + 2·120 + 130 + 111 + 2·121 + 131) / 8 = 120.5 → 121
  EXPECT_EQ(out.chroma, (std::vector<std::uint16_t>{103, 128, 121, 128}));
}

TEST(FrameConversionArithmeticTest, V210PixelFiveReadsTheLastWord) {
  ConversionParams p = yuvParams(10, 0, 10, 0);
  p.kind = static_cast<std::uint32_t>(SourceKind::v210);
  p.sh = 2;
  p.sv = 1;
  p.th = 2;
  p.tv = 1;
  p.width = p.outWidth = 6;
  p.height = p.outHeight = 1;
  p.rowBytes = 16;
  // Three 10-bit values a word, lowest bits first: Cb0 100, Y0 200, Cr0 300; Y1 400, Cb1 500, Y2
  // 600; Cr1 700, Y3 800, Cb2 900; Y4 850, Cr2 950, Y5 1000. Luma thus sits in the middle bits of
  // one word and in the outer bits of the next.
  const std::uint32_t words[4] = {(300u << 20) | (200u << 10) | 100u, (600u << 20) | (500u << 10) | 400u,
                                  (900u << 20) | (800u << 10) | 700u, (1000u << 20) | (950u << 10) | 850u};
  std::uint8_t bytes[16];
  std::memcpy(bytes, words, 16);
  ConvertedPlanes out;
  convertSamplesReference(p, {nullptr, nullptr, bytes}, out);
  EXPECT_EQ(out.luma, (std::vector<std::uint16_t>{200, 400, 600, 800, 850, 1000}));
  // Pair 2: Cb bits 20-29 of w2 (900), Cr bits 10-19 of w3 (950).
  EXPECT_EQ(out.chroma[4], 900);
  EXPECT_EQ(out.chroma[5], 950);
}

TEST(FrameConversionArithmeticTest, ResampleReducesWithAStretchedTent) {
  KernelImage row = KernelImage::makeFloats(8, 1, 1);
  // Squares rather than a straight line, because a symmetric filter with wrong weights would still
  // reproduce a line.
  for (int i = 0; i < 8; ++i) row.floats[i] = static_cast<float>(i * i);
  // Scale, offset, last input index and mode. With scale 1 and offset 0 output x sits exactly on
  // input x, so the values must come back unchanged.
  const KernelImage same = resampleReference(row, 8, 1, {1.0f, 0.0f, 7, 0}, false);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(same.floats[i * 4], row.floats[i]);
  // Output x is centred at 2x + 0.5, so x = 1 sits at 2.5. The tent reaches 2 inputs each way:
  // distance 0.5 weighs 0.75 and 1.5 weighs 0.25, then both are halved to make the sum 1. The
  // result is 0.125 + 1.5 + 3.375 + 2 = 7.
  const KernelImage half = resampleReference(row, 4, 1, {2.0f, 0.5f, 7, 0}, false);
  // x = 1: inputs 1, 2, 3, 4 weighted 0.125, 0.375, 0.375, 0.125.
  EXPECT_FLOAT_EQ(half.floats[4], 0.125f * 1 + 0.375f * 4 + 0.375f * 9 + 0.125f * 16);
}

// ---- GLSL against the reference ----

class GlFrameKernelsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto created = GlFrameKernels::create();
    if (created) {
      kernels_ = std::move(*created);
      return;
    }
    failure_ = created.error().message();
    // A skip needs both a missing device and a run that doesn't insist on a GPU; another error,
    // such as a program that doesn't build, must fail.
    missing_ = platform::gpu::testing::isMissingDevice(created.error()) && !platform::gpu::testing::gpuRequired();
  }
  // Frees the kernels when the suite ends instead of leaving them to static destruction, whose
  // order against other libraries is hard to control.
  static void TearDownTestSuite() { kernels_.reset(); }

  void SetUp() override {
    if (kernels_) return;
    if (missing_) GTEST_SKIP() << "no EGL device for OpenGL: " << failure_;
    FAIL() << "GL frame kernels: " << failure_;
  }

  GlFrameKernels& gl() { return *kernels_; }

  static inline std::unique_ptr<GlFrameKernels> kernels_;
  static inline std::string failure_;
  static inline bool missing_ = false;
};

// One generator for the process, with a fixed seed. The inputs a test gets depend on the draws
// before it, so running one test by itself gives it other data than a full run.
std::mt19937& rng() {
  static std::mt19937 generator(20240611);
  return generator;
}

int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng()); }

KernelImage randomCodes(TexelKind kind, int width, int height, int channels, int bits) {
  KernelImage image = KernelImage::makeCodes(kind, width, height, channels);
  for (auto& code : image.codes) {
    // 10-bit codes in 16-bit texels sit in the upper bits, so 1023 is stored as 65472; other
    // combinations keep the plain code.
    code = static_cast<std::uint16_t>(bits == 10 && kind == TexelKind::unorm16 ? uniform(0, 1023) << 6
                                                                               : uniform(0, (1 << bits) - 1));
  }
  return image;
}

KernelImage randomFloats(int width, int height, int channels) {
  KernelImage image = KernelImage::makeFloats(width, height, channels);
  // Reaches below 0 and above 1 so that out-of-range colours go through both implementations.
  for (auto& value : image.floats) value = std::uniform_real_distribution<float>(-0.25f, 1.6f)(rng());
  return image;
}

std::vector<std::uint8_t> randomBytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(uniform(0, 255));
  return bytes;
}

void expectSameConversion(GlFrameKernels& gl, const ConversionParams& p, const ConvertSamplesInputs& in,
                          const std::string& label) {
  ConvertedPlanes expected;
  convertSamplesReference(p, in, expected);
  const auto actual = gl.convertSamples(p, in);
  ASSERT_TRUE(actual.has_value()) << label;
  EXPECT_EQ(actual->luma, expected.luma) << label;
  EXPECT_EQ(actual->chroma, expected.chroma) << label;
}

TEST_F(GlFrameKernelsTest, BiPlanarConversionsMatchTheReference) {
  const std::pair<std::uint32_t, std::uint32_t> layouts[] = {{2, 2}, {2, 1}, {1, 1}};
  int n = 0;
  for (const auto& [sh, sv] : layouts) {
    for (const auto& [th, tv] : layouts) {
      for (std::uint32_t sd : {8u, 10u}) {
        // Source range, target depth and target range are drawn at random; layouts and source
        // depth are covered in full, 3 · 3 · 2 = 18 cases.
        ConversionParams p = yuvParams(sd, uniform(0, 1), uniform(0, 1) == 0 ? 8 : 10, uniform(0, 1));
        p.sh = sh;
        p.sv = sv;
        p.th = th;
        p.tv = tv;
        p.width = p.outWidth = 20;
        p.height = p.outHeight = 10;
        const TexelKind kind = sd == 8 ? TexelKind::unorm8 : TexelKind::unorm16;
        const KernelImage luma = randomCodes(kind, 20, 10, 1, static_cast<int>(sd));
        const KernelImage chroma = randomCodes(kind, 20 / sh, 10 / sv, 2, static_cast<int>(sd));
        expectSameConversion(gl(), p, {&luma, &chroma, {}}, "bi-planar case " + std::to_string(n++));
      }
    }
  }
}

TEST_F(GlFrameKernelsTest, PackedConversionsMatchTheReference) {
  const std::pair<SourceKind, std::uint32_t> sources[] = {
      {SourceKind::yuv2vuy, 8}, {SourceKind::yuvf, 8}, {SourceKind::v210, 10}};
  for (const auto& [kind, depth] : sources) {
    for (const auto& [th, tv] : {std::pair{2u, 2u}, std::pair{2u, 1u}, std::pair{1u, 1u}}) {
      ConversionParams p =
          yuvParams(depth, kind == SourceKind::yuvf ? 1 : 0, uniform(0, 1) == 0 ? 8 : 10, uniform(0, 1));
      p.kind = static_cast<std::uint32_t>(kind);
      p.sh = 2;
      p.sv = 1;
      p.th = th;
      p.tv = tv;
      p.width = p.outWidth = 24;
      p.height = p.outHeight = 6;
      // 24 pixels need 64 bytes in v210 (four groups of 16) and 48 in the two-byte formats, so
      // rows carry 16 or 4 spare bytes. A kernel that ignored rowBytes would go wrong from the
      // second row on.
      p.rowBytes = kind == SourceKind::v210 ? 80 : 52;  // rows longer than their samples
      auto bytes = randomBytes(p.rowBytes * p.height);
      expectSameConversion(gl(), p, {nullptr, nullptr, bytes}, "packed kind " + std::to_string(p.kind));
    }
  }
}

TEST_F(GlFrameKernelsTest, RgbConversionsMatchTheReference) {
  struct Case {
    SourceKind kind;
    std::uint32_t depth;  // texture 0: 8-bit codes or floats
    int outWidth;
    int outHeight;
    bool pad;
  };
  const Case cases[] = {
      {SourceKind::rgbTexture, 8, 16, 8, false},  {SourceKind::rgbTexture, 8, 22, 12, false},
      {SourceKind::rgbTexture, 16, 16, 8, false}, {SourceKind::rgbTexture, 16, 24, 10, false},
      {SourceKind::rgbTexture, 16, 16, 8, true},  {SourceKind::rgbTexture, 8, 16, 8, true},
      {SourceKind::rgb10Bytes, 8, 16, 8, false},  {SourceKind::rgb10Bytes, 8, 20, 14, false},
  };
  // Each case under each matrix, with the three target layouts in turn.
  const std::pair<std::uint32_t, std::uint32_t> layouts[] = {{2, 2}, {2, 1}, {1, 1}};
  int n = 0;
  for (const auto& c : cases) {
    for (std::uint32_t matrix : {0u, 1u, 2u}) {
      {
        // n counts passes, so it equals 3 · case + matrix and the index is 2 · matrix mod 3:
        // matrix 0 goes with 4:2:0, 1 with 4:4:4 and 2 with 4:2:2, the same way in each case.
        const auto [th, tv] = layouts[(n + matrix) % 3];
        ConversionParams p;
        p.kind = static_cast<std::uint32_t>(c.kind);
        p.sd = c.depth;
        p.sf = 1;
        p.td = uniform(0, 1) == 0 ? 8 : 10;
        p.tf = uniform(0, 1);
        p.th = th;
        p.tv = tv;
        p.matrix = matrix;
        p.width = 16;
        p.height = 8;
        p.outWidth = c.outWidth;
        p.outHeight = c.outHeight;
        p.pad = c.pad ? 1 : 0;
        p.rowBytes = 72;
        const KernelImage rgb = c.depth == 8 ? randomCodes(TexelKind::unorm8, 16, 8, 4, 8) : randomFloats(16, 8, 4);
        // This image has the source size divided by the target's subsampling, not the output size,
        // even when the case scales.
        const KernelImage chromaGrid = randomFloats(16 / static_cast<int>(th), 8 / static_cast<int>(tv), 4);
        const auto bytes = randomBytes(p.rowBytes * p.height);
        ConvertSamplesInputs in;
        if (c.kind == SourceKind::rgbTexture) in.texture0 = &rgb;
        if (c.pad) in.texture1 = &chromaGrid;
        if (c.kind == SourceKind::rgb10Bytes) in.bytes = bytes;
        expectSameConversion(gl(), p, in, "rgb case " + std::to_string(n++));
      }
    }
  }
}

void expectSameImage(const std::optional<KernelImage>& actual, const KernelImage& expected, const std::string& label) {
  ASSERT_TRUE(actual.has_value()) << label;
  ASSERT_EQ(actual->floats.size(), expected.floats.size()) << label;
  int mismatches = 0;
  for (std::size_t i = 0; i < expected.floats.size(); ++i) {
    // The count goes up only on a difference, and the first four are printed. Comparing with !=
    // treats −0 and 0 as equal and a NaN as a mismatch.
    if (actual->floats[i] != expected.floats[i] && ++mismatches < 5) {
      ADD_FAILURE() << label << " at " << i << ": " << actual->floats[i] << " != " << expected.floats[i];
    }
  }
}

TEST_F(GlFrameKernelsTest, ResamplingMatchesTheReference) {
  struct Case {
    TexelKind kind;
    int bits;
    int outWidth;
    int outHeight;
    std::uint32_t horizontalMode;
    std::uint32_t verticalMode;
  };
  const Case cases[] = {
      {TexelKind::unorm16, 10, 13, 7, 1, 2 | 8}, {TexelKind::unorm16, 10, 10, 5, 1, 2},
      {TexelKind::unorm8, 8, 13, 7, 0, 4 | 8},   {TexelKind::unorm8, 8, 9, 9, 0, 4},
      {TexelKind::float32, 0, 11, 6, 0, 0},      {TexelKind::float32, 0, 30, 20, 0, 4},
  };
  for (const auto& c : cases) {
    const KernelImage input =
        c.kind == TexelKind::float32 ? randomFloats(27, 15, 4) : randomCodes(c.kind, 27, 15, 2, c.bits);
    // The offset lines up pixel centres: output x lies at (x + 0.5) · s − 0.5. With 9 columns s is
    // 3 and the offset 1, so output 0 is centred on input 1.
    const float sx = 27.0f / static_cast<float>(c.outWidth), sy = 15.0f / static_cast<float>(c.outHeight);
    const ResampleAxis horizontal{sx, sx * 0.5f - 0.5f, 26, c.horizontalMode};
    const ResampleAxis vertical{sy, sy * 0.5f - 0.5f, 14, c.verticalMode};
    // The first pass changes the width and keeps the 15 rows, the second takes its result to the
    // final height. Swapping them could change float rounding, and the comparison allows no
    // tolerance.
    const KernelImage across = resampleReference(input, c.outWidth, 15, horizontal, false);
    const KernelImage expected = resampleReference(across, c.outWidth, c.outHeight, vertical, true);
    expectSameImage(gl().resample(input, c.outWidth, c.outHeight, horizontal, vertical), expected,
                    "resample to " + std::to_string(c.outWidth) + "x" + std::to_string(c.outHeight));
  }
}

TEST_F(GlFrameKernelsTest, ScalingAndUnpackingMatchTheReference) {
  const KernelImage tenBit = randomCodes(TexelKind::unorm16, 9, 5, 2, 10);
  expectSameImage(gl().scaleSamples(tenBit, 23, 11, true), scaleSamplesReference(tenBit, 23, 11, true), "10-bit");
  const KernelImage eightBit = randomCodes(TexelKind::unorm8, 9, 5, 1, 8);
  expectSameImage(gl().scaleSamples(eightBit, 17, 12, false), scaleSamplesReference(eightBit, 17, 12, false), "8-bit");
  const KernelImage floats = randomFloats(9, 5, 4);
  expectSameImage(gl().scaleSamples(floats, 10, 9, false), scaleSamplesReference(floats, 10, 9, false), "float");

  const auto bytes = randomBytes(40 * 6);
  const KernelImage unpacked = unpackRgb10Reference(bytes, 40, 9, 6);
  expectSameImage(gl().unpackRgb10(bytes, 40, 9, 6), unpacked, "unpack");
  // Splits the same words by hand into 10-bit codes, so that both unpack paths start from
  // identical pixels.
  KernelImage surface = KernelImage::makeCodes(TexelKind::unorm10, 9, 6, 3);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 9; ++x) {
      std::uint32_t word = 0;
      std::memcpy(&word, &bytes[y * 40 + x * 4], 4);
      // Bits 20 to 29, 10 to 19 and 0 to 9 become channels 0, 1 and 2: the word 0x3FF00000 gives
      // 1023, 0, 0. The top two bits are dropped.
      surface.codes[(y * 9 + x) * 3] = (word >> 20) & 0x3FF;
      surface.codes[(y * 9 + x) * 3 + 1] = (word >> 10) & 0x3FF;
      surface.codes[(y * 9 + x) * 3 + 2] = word & 0x3FF;
    }
  }
  // Both unpack paths give identical values.
  EXPECT_EQ(unpackRgb10SurfaceReference(surface).floats, unpacked.floats);
  expectSameImage(gl().unpackRgb10Surface(surface), unpacked, "surface");
}

}  // namespace
}  // namespace qel::codecs
