// Texel formats of GPU textures and what a caller needs to know about each:
// the bytes of one pixel as uploaded and read back, the GLSL image format
// qualifier, and how shaders see the samples.
//
// CPU-side pixel layouts (tight, channels in R, G, B, A order):
//   r8/rg8/rgba8        uint8 per channel, normalised
//   r16/rg16/rgba16     uint16 per channel, normalised (10-bit video sits in the high bits)
//   r16f/rg16f/rgba16f  IEEE half per channel (half_float.hpp converts)
//   r32f/rg32f/rgba32f  float per channel
//   r32ui/rg32ui/rgba32ui uint32 per channel, unnormalised (packed output words)
//   rgb10a2             one uint32: R in bits 0-9, G 10-19, B 20-29, A 30-31
#pragma once

#include <cstdint>
#include <string_view>

namespace qel::platform::gpu {

enum class GpuTextureFormat : std::uint8_t {
  r8,
  rg8,
  rgba8,
  r16,
  rg16,
  rgba16,
  r16f,
  rg16f,
  rgba16f,
  r32f,
  rg32f,
  rgba32f,
  r32ui,
  rg32ui,
  rgba32ui,
  rgb10a2,
};

// How a shader reads the texture: sampler2D/image2D for normalised and float
// formats, usampler2D/uimage2D for unsigned integer ones.
enum class GpuSampleKind : std::uint8_t { normalized, floating, unsignedInteger };

struct GpuTextureFormatTraits {
  std::uint32_t bytesPerPixel = 0;
  std::uint32_t channels = 0;
  GpuSampleKind sampleKind = GpuSampleKind::normalized;
  std::string_view glslImageFormat;  // the layout qualifier: "rgba16f", "r32ui", "rgb10_a2" ...

  bool operator==(const GpuTextureFormatTraits&) const = default;
};

GpuTextureFormatTraits textureFormatTraits(GpuTextureFormat format);

}  // namespace qel::platform::gpu
