// C++ mirrors of GLSL block members, for parameter blocks laid out under
// std140 (uniform blocks) or std430 (storage blocks).
//
// The pattern: declare a struct member for member like the GLSL block, using
// these types for vectors and matrices, pad by hand, and pin every offset:
//
//   // GLSL: layout(std140, binding = 0) uniform ToneParameters {
//   //         vec4 gains; float peakNits; int mode; mat3 toDisplay; };
//   struct ToneParameters {
//     GlslVec4 gains;
//     float peakNits;
//     std::int32_t mode;
//     float padding[2];            // mat3 columns start on 16 bytes
//     GlslMat3Std140 toDisplay;
//   };
//   static_assert(offsetof(ToneParameters, peakNits) == 16);
//   static_assert(offsetof(ToneParameters, toDisplay) == 32);
//   static_assert(sizeof(ToneParameters) == 80);
//
// then GpuBuffer::createWith(std::span{&parameters, 1}) and bindUniform(0).
// Avoid vec3 in blocks (it is 12 bytes aligned to 16 and packs a following
// scalar into its tail): use vec4, or three floats. Arrays of scalars in
// std140 take 16 bytes per element; std430 storage blocks pack them tightly.
#pragma once

#include <array>
#include <cstdint>

namespace qel::platform::gpu {

struct alignas(8) GlslVec2 {
  float x = 0;
  float y = 0;
  bool operator==(const GlslVec2&) const = default;
};

struct alignas(16) GlslVec4 {
  float x = 0;
  float y = 0;
  float z = 0;
  float w = 0;
  bool operator==(const GlslVec4&) const = default;
};

struct alignas(16) GlslIVec4 {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;
  std::int32_t w = 0;
  bool operator==(const GlslIVec4&) const = default;
};

struct alignas(16) GlslUVec4 {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t z = 0;
  std::uint32_t w = 0;
  bool operator==(const GlslUVec4&) const = default;
};

// A mat3 in a std140 or std430 block: three columns, each padded to a vec4.
struct alignas(16) GlslMat3Std140 {
  std::array<GlslVec4, 3> columns{};
  bool operator==(const GlslMat3Std140&) const = default;
};

// A mat4: four vec4 columns in either layout.
struct alignas(16) GlslMat4 {
  std::array<GlslVec4, 4> columns{};
  bool operator==(const GlslMat4&) const = default;
};

static_assert(sizeof(GlslVec2) == 8);
static_assert(sizeof(GlslVec4) == 16 && sizeof(GlslIVec4) == 16 && sizeof(GlslUVec4) == 16);
static_assert(sizeof(GlslMat3Std140) == 48);
static_assert(sizeof(GlslMat4) == 64);

// From a matrix written row by row (m[row][column]), as colour matrices are
// given, into GLSL's column order.
template <class T>
constexpr GlslMat3Std140 makeGlslMat3(const std::array<std::array<T, 3>, 3>& rows) {
  GlslMat3Std140 matrix;
  for (std::size_t column = 0; column < 3; ++column) {
    matrix.columns[column] = GlslVec4{static_cast<float>(rows[0][column]), static_cast<float>(rows[1][column]),
                                      static_cast<float>(rows[2][column]), 0.0f};
  }
  return matrix;
}

}  // namespace qel::platform::gpu
