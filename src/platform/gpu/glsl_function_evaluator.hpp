// Runs one GLSL function over an array of values on the GPU, for tests that
// hold a GLSL function against its CPU reference:
//
//   auto gpu = evaluateGlslFunction(context, pqSource, "pqEotf", std::vector<float>{0.0f, 0.5f, 1.0f});
//   for (i ...) EXPECT_NEAR((*gpu)[i], pqEotf(double(inputs[i])), 1e-6);
//
// The function takes one argument and returns one value, each a float, int
// or uint scalar or 2- to 4-component vector, written on the C++ side as
// float / std::int32_t / std::uint32_t or std::array<…, N>. The result type
// defaults to the argument type; name it when it differs:
//
//   evaluateGlslFunction<std::array<float, 3>>(context, source, "toRgb", yuvTriples)
//
// `functions` holds GLSL functions without a #version line (text, or a
// GlslSource from ShaderLibrary::load so that its includes are expanded); a
// generated compute kernel around it moves values bit for bit (no conversion
// on the way in or out). The call makes `context` current on the calling
// thread and changes its program and storage bindings 0 and 1.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <ranges>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/gpu/glsl_source.hpp"
#include "platform/gpu/gpu_context.hpp"
#include "platform/gpu/gpu_error.hpp"

namespace qel::platform::gpu {

enum class GlslScalar : std::uint8_t { floating, signedInteger, unsignedInteger };

struct GlslValueType {
  GlslScalar scalar = GlslScalar::floating;
  std::uint32_t components = 1;  // 1 (scalar) to 4

  bool operator==(const GlslValueType&) const = default;
};

// "float", "vec3", "int", "uvec4" ...
std::string glslTypeName(GlslValueType type);

template <class T>
struct GlslValueTraits;
template <>
struct GlslValueTraits<float> {
  static constexpr GlslValueType type{GlslScalar::floating, 1};
};
template <>
struct GlslValueTraits<std::int32_t> {
  static constexpr GlslValueType type{GlslScalar::signedInteger, 1};
};
template <>
struct GlslValueTraits<std::uint32_t> {
  static constexpr GlslValueType type{GlslScalar::unsignedInteger, 1};
};
template <class T, std::size_t N>
requires(N >= 2 && N <= 4) struct GlslValueTraits<std::array<T, N>> {
  static constexpr GlslValueType type{GlslValueTraits<T>::type.scalar, N};
};

template <class T>
concept GlslValue = requires {
  GlslValueTraits<T>::type;
}
&&std::is_trivially_copyable_v<T> && sizeof(T) == 4 * GlslValueTraits<T>::type.components;

// The untyped core: 32-bit words in and out, `argument.components` words
// per argument. Errors: invalidArgument (a function name that is not an
// identifier, words not a whole number of arguments, too many values),
// shaderCompileFailed / programLinkFailed with the driver's log,
// dispatchTooLarge, glError, makeCurrentFailed.
std::expected<std::vector<std::uint32_t>, GpuError> evaluateGlslFunctionWords(
    GpuContext& context, const GlslSource& functions, std::string_view function, GlslValueType argument,
    GlslValueType result, std::span<const std::uint32_t> argumentWords);

namespace detail {
struct SameAsArgument {};
template <class Result, class Argument>
using GlslResultOf = std::conditional_t<std::is_same_v<Result, SameAsArgument>, Argument, Result>;
}  // namespace detail

template <class Result = detail::SameAsArgument, std::ranges::contiguous_range R>
requires std::ranges::sized_range<R> && GlslValue<std::ranges::range_value_t<R>> &&
    GlslValue<detail::GlslResultOf<Result, std::ranges::range_value_t<R>>>
        std::expected<std::vector<detail::GlslResultOf<Result, std::ranges::range_value_t<R>>>, GpuError>
        evaluateGlslFunction(GpuContext& context, const GlslSource& functions, std::string_view function,
                             const R& arguments) {
  using Argument = std::ranges::range_value_t<R>;
  using Out = detail::GlslResultOf<Result, Argument>;
  std::vector<std::uint32_t> words(std::ranges::size(arguments) * GlslValueTraits<Argument>::type.components);
  if (!words.empty()) std::memcpy(words.data(), std::ranges::data(arguments), words.size() * sizeof(std::uint32_t));
  auto resultWords = evaluateGlslFunctionWords(context, functions, function, GlslValueTraits<Argument>::type,
                                               GlslValueTraits<Out>::type, words);
  if (!resultWords) return std::unexpected(resultWords.error());
  std::vector<Out> results(resultWords->size() / GlslValueTraits<Out>::type.components);
  if (!results.empty()) std::memcpy(results.data(), resultWords->data(), results.size() * sizeof(Out));
  return results;
}

template <class Result = detail::SameAsArgument, std::ranges::contiguous_range R>
requires std::ranges::sized_range<R> && GlslValue<std::ranges::range_value_t<R>> &&
    GlslValue<detail::GlslResultOf<Result, std::ranges::range_value_t<R>>>
        std::expected<std::vector<detail::GlslResultOf<Result, std::ranges::range_value_t<R>>>, GpuError>
        evaluateGlslFunction(GpuContext& context, std::string_view functions, std::string_view function,
                             const R& arguments) {
  return evaluateGlslFunction<Result>(context, GlslSource::fromText(functions, "<functions>"), function, arguments);
}

}  // namespace qel::platform::gpu
