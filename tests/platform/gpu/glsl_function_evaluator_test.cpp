/*
 * Calls single GLSL functions on the GPU with a list of C++ values and compares the list that
 * comes back. evaluateGlslFunction takes the context, the function's source, its name and the
 * inputs, and returns one result per input in the same order. The result type equals the input
 * type unless it is given as a template argument. The cases cover floats, vectors, integers,
 * source loaded from the shader library, faulty functions and an empty list.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/gpu/glsl_function_evaluator.hpp"
#include "platform/gpu/shader_library.hpp"
#include "support/gpu_test_context.hpp"

namespace qel::platform::gpu {
namespace {

using testing::GpuTest;

class GlslFunctionEvaluatorTest : public GpuTest {};

// Inputs whose squares are exact in float, so the GPU must match bit for bit.
TEST_F(GlslFunctionEvaluatorTest, EvaluatesAFloatFunctionExactly) {
  std::vector<float> inputs{0.0f, 1.0f, -2.0f, 0.5f, 3.0f, 1024.0f, -0.25f};
  // Adds steps of 1/8 from -10 to 27.375. Squares of these are multiples of 1/64 and small enough
  // for a float's 24 bits, as is 1024 * 1024 + 1, so exact comparison is justified.
  for (int i = 0; i < 300; ++i) inputs.push_back(static_cast<float>(i) / 8.0f - 10.0f);
  const auto outputs =
      evaluateGlslFunction(context(), "float squarePlusOne(float x) { return x * x + 1.0; }", "squarePlusOne", inputs);
  ASSERT_TRUE(outputs.has_value()) << outputs.error().message();
  ASSERT_EQ(outputs->size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ((*outputs)[i], inputs[i] * inputs[i] + 1.0f) << inputs[i];
}

TEST_F(GlslFunctionEvaluatorTest, PassesVectorsAndChangesTypes) {
  const std::vector<std::array<float, 4>> quads{{1, 2, 3, 4}, {-1, 0.5f, 8, 0}};
  const auto reversed =
      evaluateGlslFunction(context(), "vec4 reverseHalf(vec4 v) { return v.wzyx * 0.5; }", "reverseHalf", quads);
  ASSERT_TRUE(reversed.has_value()) << reversed.error().message();
  // For the first value, wzyx turns (1, 2, 3, 4) into (4, 3, 2, 1), and halving gives (2, 1.5, 1,
  // 0.5).
  EXPECT_EQ(*reversed, (std::vector<std::array<float, 4>>{{2, 1.5f, 1, 0.5f}, {0, 4, 0.25f, -0.5f}}));

  // Two inputs matter here: a vec3 in a GLSL storage array takes 16 bytes, while std::array<float,
  // 3> takes 12, so a wrong stride would spoil the second result.
  const auto spread = evaluateGlslFunction<std::array<float, 3>>(
      context(), "vec3 spread(float x) { return vec3(x, -x, x * 4.0); }", "spread", std::vector<float>{1.5f, -3.0f});
  ASSERT_TRUE(spread.has_value()) << spread.error().message();
  EXPECT_EQ(*spread, (std::vector<std::array<float, 3>>{{1.5f, -1.5f, 6.0f}, {-3.0f, 3.0f, -12.0f}}));
}

TEST_F(GlslFunctionEvaluatorTest, PassesIntegersBitForBit) {
  // 0xFFFFFFFF and 0x12345678 have no exact float form, so a detour through float would change
  // them. For 0xFFFFFFFF the function gives 0x1FFFFFFF ^ 0xFFFFFFF7 = 0xE0000008.
  const std::vector<std::uint32_t> words{0u, 1u, 0x80000000u, 0xFFFFFFFFu, 0x12345678u};
  const auto mixed =
      evaluateGlslFunction(context(), "uint mix32(uint x) { return (x >> 3) ^ (x * 9u); }", "mix32", words);
  ASSERT_TRUE(mixed.has_value()) << mixed.error().message();
  for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ((*mixed)[i], (words[i] >> 3) ^ (words[i] * 9u));

  const auto halved =
      evaluateGlslFunction<std::array<std::int32_t, 2>>(context(), "ivec2 split(int x) { return ivec2(x / 2, x - 1); }",
                                                        "split", std::vector<std::int32_t>{-7, 2147483647});
  ASSERT_TRUE(halved.has_value()) << halved.error().message();
  // Integer division truncates toward zero, so -7 / 2 is -3, where an arithmetic shift would give
  // -4.
  EXPECT_EQ(*halved, (std::vector<std::array<std::int32_t, 2>>{{-3, -8}, {1073741823, 2147483646}}));
}

TEST_F(GlslFunctionEvaluatorTest, EvaluatesFunctionsFromTheShaderLibrary) {
  const auto library = ShaderLibrary::locate();
  ASSERT_TRUE(library.has_value()) << library.error().message();
  const auto functions = library->load("test/sequence_value.glsl");
  ASSERT_TRUE(functions.has_value()) << functions.error().message();
  const auto values =
      evaluateGlslFunction(context(), *functions, "sequenceValue", std::vector<std::uint32_t>{0, 1, 50});
  ASSERT_TRUE(values.has_value()) << values.error().message();
  // The expected values are the inputs plus 7.
  EXPECT_EQ(*values, (std::vector<std::uint32_t>{7, 8, 57}));
}

TEST_F(GlslFunctionEvaluatorTest, ReportsBadFunctionsAsErrors) {
  const auto broken =
      evaluateGlslFunction(context(), "float broken(float x) {\n  return y;\n}\n", "broken", std::vector<float>{1.0f});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, GpuErrorKind::shaderCompileFailed);
  EXPECT_NE(broken.error().detail.find("0 = <functions>"), std::string::npos) << broken.error().detail;
  EXPECT_NE(broken.error().detail.find("0:2("), std::string::npos) << broken.error().detail;

  // The function is valid by itself but takes a vec2, so the failure comes from calling it with a
  // float.
  const auto wrongType = evaluateGlslFunction(context(), "vec2 f(vec2 v) { return v; }", "f", std::vector<float>{1.0f});
  ASSERT_FALSE(wrongType.has_value());
  EXPECT_EQ(wrongType.error().kind, GpuErrorKind::shaderCompileFailed);

  // Names that are not plain identifiers, or that use the reserved gl_ prefix, are reported as
  // invalidArgument and not as compile errors.
  for (const char* name : {"", "main(); //", "gl_Position", "2f"}) {
    const auto invalid =
        evaluateGlslFunction(context(), "float f(float x) { return x; }", name, std::vector<float>{1.0f});
    ASSERT_FALSE(invalid.has_value()) << name;
    EXPECT_EQ(invalid.error().kind, GpuErrorKind::invalidArgument) << name;
  }
}

// No input is a success with an empty result, even though GpuBuffer::createWith refuses an empty
// list.
TEST_F(GlslFunctionEvaluatorTest, NoValuesGiveNoResults) {
  const auto outputs = evaluateGlslFunction(context(), "float f(float x) { return x; }", "f", std::vector<float>{});
  ASSERT_TRUE(outputs.has_value());
  EXPECT_TRUE(outputs->empty());
}

}  // namespace
}  // namespace qel::platform::gpu
