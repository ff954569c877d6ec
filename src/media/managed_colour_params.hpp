// The parameter block of the managed colour kernels (linearize and
// manage_colour in resources/shaders/managed_colour): the C++ mirror of the
// GLSL uniform block `Params` under std140, 240 bytes. Every float3 of the
// design is a vec4 here (w unused); the matrix is a mat3 of three padded
// columns. Filled field by field on the CPU; the CPU reference reads the
// same values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/gpu/glsl_layout.hpp"

namespace qel::media {

// Transfer codes (the order of VTTransferFunction).
enum class ManagedTransferCode : std::uint32_t { bt709 = 0, srgb = 1, gamma24 = 2, gamma26 = 3, pq = 4, hlg = 5 };
// Y'CbCr matrix codes of the kernels.
enum class ManagedMatrixCode : std::uint32_t { bt709 = 0, bt601 = 1, bt2020nc = 2 };

struct ManagedColourParams {
  platform::gpu::GlslMat3Std140 transform;
  platform::gpu::GlslVec4 sourceLuma;
  platform::gpu::GlslVec4 targetLuma;
  platform::gpu::GlslVec4 slope{1, 1, 1, 0};
  platform::gpu::GlslVec4 offset;
  platform::gpu::GlslVec4 power{1, 1, 1, 0};
  platform::gpu::GlslVec4 domainMin;
  platform::gpu::GlslVec4 domainMax{1, 1, 1, 0};
  std::uint32_t sourceTransfer = 0;
  std::uint32_t targetTransfer = 0;
  std::uint32_t matrix = 0;
  std::uint32_t depth = 8;
  std::uint32_t horizontal = 1;
  std::uint32_t vertical = 1;
  std::uint32_t full = 0;
  std::uint32_t rgb = 0;
  std::uint32_t grade = 0;
  std::uint32_t lutSize = 0;
  std::uint32_t toneMap = 0;
  std::uint32_t prefiltered = 0;
  float sdrWhite = 203;
  float hlgPeak = 1000;
  float pad0 = 0;
  float hdrPeak = 0;
  float saturation = 1;
  float siteX = 0;
  float siteY = 0.5f;
  float pad3 = 0;
};

static_assert(offsetof(ManagedColourParams, transform) == 0);
static_assert(offsetof(ManagedColourParams, sourceLuma) == 48);
static_assert(offsetof(ManagedColourParams, targetLuma) == 64);
static_assert(offsetof(ManagedColourParams, slope) == 80);
static_assert(offsetof(ManagedColourParams, offset) == 96);
static_assert(offsetof(ManagedColourParams, power) == 112);
static_assert(offsetof(ManagedColourParams, domainMin) == 128);
static_assert(offsetof(ManagedColourParams, domainMax) == 144);
static_assert(offsetof(ManagedColourParams, sourceTransfer) == 160);
static_assert(offsetof(ManagedColourParams, targetTransfer) == 164);
static_assert(offsetof(ManagedColourParams, matrix) == 168);
static_assert(offsetof(ManagedColourParams, depth) == 172);
static_assert(offsetof(ManagedColourParams, horizontal) == 176);
static_assert(offsetof(ManagedColourParams, vertical) == 180);
static_assert(offsetof(ManagedColourParams, full) == 184);
static_assert(offsetof(ManagedColourParams, rgb) == 188);
static_assert(offsetof(ManagedColourParams, grade) == 192);
static_assert(offsetof(ManagedColourParams, lutSize) == 196);
static_assert(offsetof(ManagedColourParams, toneMap) == 200);
static_assert(offsetof(ManagedColourParams, prefiltered) == 204);
static_assert(offsetof(ManagedColourParams, sdrWhite) == 208);
static_assert(offsetof(ManagedColourParams, hlgPeak) == 212);
static_assert(offsetof(ManagedColourParams, pad0) == 216);
static_assert(offsetof(ManagedColourParams, hdrPeak) == 220);
static_assert(offsetof(ManagedColourParams, saturation) == 224);
static_assert(offsetof(ManagedColourParams, siteX) == 228);
static_assert(offsetof(ManagedColourParams, siteY) == 232);
static_assert(offsetof(ManagedColourParams, pad3) == 236);
static_assert(sizeof(ManagedColourParams) == 240);

}  // namespace qel::media
