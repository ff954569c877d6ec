/*
 * Checks the BT.2390 tone curve in two stages. The first tests pin the CPU functions to fixed
 * numbers and to properties such as an identity region and a rising curve. The shader tests then
 * run the GLSL functions through evaluateGlslFunction and take those CPU functions as the
 * reference. A wrong CPU result therefore also moves what the shader is held to, so settle
 * failures in the CPU tests first.
 */
#include "color/gpu/bt2390_tone_map.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/gpu/glsl_function_evaluator.hpp"
#include "platform/gpu/shader_library.hpp"
#include "support/gpu_test_context.hpp"

namespace qel::color {
namespace {

using BT2390ToneMap::toneMap;

// Luminance where the roll-off starts: the knee signal decoded back to cd/m².
double kneeNits(double peak) {
  // The knee is a fraction of the peak's PQ signal, so it is multiplied by peakPQ before decoding.
  // At a peak of 10000 the fraction is 1.5 · 0.5081 − 0.5 = 0.262, which decodes to about 6.1
  // cd/m². At a peak of 100 the ratio is 1, the knee is 1 and nothing is left to roll off.
  const double peakPQ = BT2390ToneMap::pq(peak);
  const double knee = 1.5 * (BT2390ToneMap::pq(100.0) / peakPQ) - 0.5;
  return BT2390ToneMap::pqInverse(knee * peakPQ);
}

TEST(BT2390ToneMap, PQRoundTripsAndHitsItsAnchors) {
  EXPECT_NEAR(BT2390ToneMap::pq(100.0), 0.508078421517399, 1e-12);
  EXPECT_NEAR(BT2390ToneMap::pq(10000.0), 1.0, 1e-12);
  EXPECT_NEAR(BT2390ToneMap::pqInverse(1.0), 10000.0, 1e-9);
  // Codes outside 0 to 1 are clamped: −1 decodes like 0, and 2 decodes like 1.
  EXPECT_EQ(BT2390ToneMap::pqInverse(0.0), 0.0);
  EXPECT_EQ(BT2390ToneMap::pqInverse(-1.0), 0.0);
  EXPECT_NEAR(BT2390ToneMap::pqInverse(2.0), 10000.0, 1e-9);
  // The tolerance scales with the value, because a fixed one would be too loose for 0.01 and too
  // strict for 4000.
  for (double nits : {0.01, 1.0, 48.0, 203.0, 1000.0, 4000.0}) {
    EXPECT_NEAR(BT2390ToneMap::pqInverse(BT2390ToneMap::pq(nits)), nits, nits * 1e-9) << nits;
  }
}

// The curve's published shape for the three usual mastering peaks.
TEST(BT2390ToneMap, TypicalValues) {
  struct Case {
    double peak;
    double luminance;
    double expected;
    // Each row has its own tolerance: mid-curve values are given to one decimal, so half a unit of
    // that digit is allowed, while a peak must land on 100 almost exactly.
    double tolerance;
  };
  const Case cases[] = {
      {1000, 50, 46.1, 0.05},  {1000, 203, 88.2, 0.05}, {1000, 1000, 100, 1e-9},
      {4000, 203, 72.6, 0.05}, {4000, 4000, 100, 1e-9}, {10000, 10000, 100, 1e-9},
  };
  for (const auto& [peak, luminance, expected, tolerance] : cases) {
    EXPECT_NEAR(toneMap(luminance, peak), expected, tolerance) << luminance << " at peak " << peak;
  }
  EXPECT_NEAR(kneeNits(1000), 27.9, 0.05);
  EXPECT_NEAR(kneeNits(4000), 11.5, 0.05);
  EXPECT_NEAR(kneeNits(10000), 6.1, 0.05);
  // The knee as a signal fraction: pq(1000) is about 0.7518, so 1.5 · 0.6758 − 0.5 = 0.5137.
  const double peakPQ = BT2390ToneMap::pq(1000);
  EXPECT_NEAR(1.5 * (0.508078421517399 / peakPQ) - 0.5, 0.5137, 5e-5);
}

TEST(BT2390ToneMap, EndsAndIdentityRegions) {
  // NaN compares false with everything, so a plain "less than or equal to zero" test would let it
  // through. The curve must still give 0 for it.
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  for (double peak : {100.0, 400.0, 1000.0, 4000.0, 10000.0}) {
    // Zero and below map to zero; the peak and beyond to the display's 100.
    for (double dark : {0.0, -1.0, -1e9, kNaN}) EXPECT_EQ(toneMap(dark, peak), 0.0) << dark << " at " << peak;
    for (double bright : {peak, peak * 1.5, 1e9}) EXPECT_NEAR(toneMap(bright, peak), 100.0, 1e-9) << bright;
    // Below the knee the curve is the identity.
    for (double fraction : {0.01, 0.5, 0.99}) {
      // The knee formula goes above the peak once the peak is under 100, so min keeps the samples
      // inside the source range even if rounding does the same at 100.
      const double luminance = std::min(kneeNits(peak), peak) * fraction;
      EXPECT_NEAR(toneMap(luminance, peak), luminance, luminance * 1e-9) << luminance << " at " << peak;
    }
  }
  // A peak at or below SDR white leaves the whole range unchanged.
  for (double peak : {50.0, 80.0, 100.0}) {
    for (double luminance : {0.5, peak / 2, peak}) {
      EXPECT_NEAR(toneMap(luminance, peak), luminance, luminance * 1e-9) << luminance << " at " << peak;
    }
  }
  // The roll-off keeps its order.
  double previous = 0;
  // Equal neighbours pass, a drop does not: a brighter input may not come out darker than the one
  // before it.
  for (double luminance = 1; luminance <= 1000; luminance += 1) {
    const double mapped = toneMap(luminance, 1000);
    EXPECT_GE(mapped, previous) << luminance;
    previous = mapped;
  }
}

// Codes count 0.0001 cd/m², so 6'000'000 is 600. Codes from 1'000'000 to 100'000'000 are accepted,
// both ends included. Anything outside gives the default of 1000 and is not clamped to the nearer
// end: 999'999 gives 1000, not 100.
TEST(BT2390ToneMap, SourcePeakFromMasteringCode) {
  struct Case {
    std::optional<std::uint32_t> code;
    float peak;
  };
  const Case cases[] = {
      {std::nullopt, 1000.0f}, {999'999u, 1000.0f},  {100'000'001u, 1000.0f},
      {0u, 1000.0f},           {1'000'000u, 100.0f}, {100'000'000u, 10000.0f},
      {40'000'000u, 4000.0f},  {6'000'000u, 600.0f}, {4'294'967'295u, 1000.0f},
  };
  for (const auto& [code, peak] : cases) {
    EXPECT_EQ(BT2390ToneMap::sourcePeakNits(code), peak) << (code ? static_cast<long long>(*code) : -1);
  }
  EXPECT_TRUE(BT2390ToneMap::sourcePeakRange.contains(BT2390ToneMap::defaultSourcePeakNits));
  EXPECT_FALSE(BT2390ToneMap::sourcePeakRange.contains(99.9f));
  EXPECT_EQ(BT2390ToneMap::sdrWhiteNits, 100.0);
}

// The GLSL functions against the CPU reference on the software renderer.
class BT2390ShaderTest : public platform::gpu::testing::GpuTest {
 protected:
  // EXPECT is used because gtest's ASSERT macros return void and cannot stand in a function with a
  // result. On failure an empty source goes back and the test is already marked as failed.
  platform::gpu::GlslSource wrapped(std::string_view function) {
    const auto library = platform::gpu::ShaderLibrary::locate();
    EXPECT_TRUE(library.has_value());
    if (!library) return {};
    auto source = library->expand(std::string{"#include \""} + std::string{BT2390ToneMap::shaderPath} + "\"\n" +
                                  std::string{function});
    EXPECT_TRUE(source.has_value()) << source.error().message();
    return source ? *source : platform::gpu::GlslSource{};
  }
};

TEST_F(BT2390ShaderTest, ShaderSourceDefinesTheThreeFunctions) {
  const auto source = BT2390ToneMap::shaderSource();
  ASSERT_TRUE(source.has_value()) << source.error().message();
  // The search is for the exact text, so renaming a parameter or changing the spacing in the
  // shader fails this test too.
  for (const char* name : {"float qelBT2390PQ(float nits)", "float qelBT2390PQInverse(float code)",
                           "float qelBT2390ToneMap(float luminanceNits, float sourcePeakNits)"}) {
    EXPECT_NE(source->text.find(name), std::string::npos) << name;
  }
}

// The shader works in float and its pow is exp2(y·log2 x), whose error PQ's
// exponent of 78.8 magnifies: llvmpipe stays within 5e-5 of the reference,
// relative, over the whole curve. The tolerance is ten times that, 5e-4
// relative, and zero must come out exactly zero.
TEST_F(BT2390ShaderTest, ToneMapMatchesTheCPUReference) {
  // Pairs 7 peaks with 17 luminances, 119 inputs, covering values below zero, around the knee for
  // 1000 and beyond the highest peak.
  std::vector<std::array<float, 2>> inputs;
  for (float peak : {80.0f, 100.0f, 400.0f, 1000.0f, 2000.0f, 4000.0f, 10000.0f}) {
    for (float luminance : {-5.0f, 0.0f, 0.001f, 0.1f, 1.0f, 5.0f, 10.0f, 27.9f, 50.0f, 100.0f, 203.0f, 500.0f, 1000.0f,
                            3999.0f, 4000.0f, 9000.0f, 20000.0f}) {
      inputs.push_back({luminance, peak});
    }
  }
  // The adapter packs both arguments into one vec2, so the order in inputs, luminance then peak,
  // must match v.x and v.y.
  const auto outputs = platform::gpu::evaluateGlslFunction<float>(
      context(), wrapped("float toneMapPair(vec2 v) { return qelBT2390ToneMap(v.x, v.y); }"), "toneMapPair", inputs);
  ASSERT_TRUE(outputs.has_value()) << outputs.error().message();
  ASSERT_EQ(outputs->size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // The reference gets the same float values widened to double, so rounding of the inputs does
    // not count as a shader error.
    const double expected = toneMap(inputs[i][0], inputs[i][1]);
    EXPECT_NEAR((*outputs)[i], expected, 5e-4 * expected) << inputs[i][0] << " cd/m² at peak " << inputs[i][1];
    if (expected == 0.0) {
      EXPECT_EQ((*outputs)[i], 0.0f) << inputs[i][0];
    }
  }
}

TEST_F(BT2390ShaderTest, PQFunctionsMatchTheCPUReference) {
  const std::vector<float> nits{0.0f, 0.005f, 1.0f, 100.0f, 203.0f, 1000.0f, 10000.0f};
  const auto signals = platform::gpu::evaluateGlslFunction(context(), wrapped(""), "qelBT2390PQ", nits);
  ASSERT_TRUE(signals.has_value()) << signals.error().message();
  for (std::size_t i = 0; i < nits.size(); ++i) {
    const double expected = BT2390ToneMap::pq(nits[i]);
    EXPECT_NEAR((*signals)[i], expected, 5e-4 * expected) << nits[i];
  }

  // The outer codes check the shader's clamping. For −0.5 the reference is 0 and so is the
  // tolerance, which demands an exact zero; for 1.5 it is 10000, with 5 cd/m² allowed.
  const std::vector<float> codes{-0.5f, 0.0f, 0.1f, 0.508078f, 0.75f, 1.0f, 1.5f};
  const auto decoded = platform::gpu::evaluateGlslFunction(context(), wrapped(""), "qelBT2390PQInverse", codes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const double expected = BT2390ToneMap::pqInverse(codes[i]);
    EXPECT_NEAR((*decoded)[i], expected, 5e-4 * expected) << codes[i];
  }
}

}  // namespace
}  // namespace qel::color
