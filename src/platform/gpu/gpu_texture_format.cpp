#include "platform/gpu/gpu_texture_format.hpp"

namespace qel::platform::gpu {

GpuTextureFormatTraits textureFormatTraits(GpuTextureFormat format) {
  using enum GpuTextureFormat;
  using enum GpuSampleKind;
  switch (format) {
    case r8: return {1, 1, normalized, "r8"};
    case rg8: return {2, 2, normalized, "rg8"};
    case rgba8: return {4, 4, normalized, "rgba8"};
    case r16: return {2, 1, normalized, "r16"};
    case rg16: return {4, 2, normalized, "rg16"};
    case rgba16: return {8, 4, normalized, "rgba16"};
    case r16f: return {2, 1, floating, "r16f"};
    case rg16f: return {4, 2, floating, "rg16f"};
    case rgba16f: return {8, 4, floating, "rgba16f"};
    case r32f: return {4, 1, floating, "r32f"};
    case rg32f: return {8, 2, floating, "rg32f"};
    case rgba32f: return {16, 4, floating, "rgba32f"};
    case r32ui: return {4, 1, unsignedInteger, "r32ui"};
    case rg32ui: return {8, 2, unsignedInteger, "rg32ui"};
    case rgba32ui: return {16, 4, unsignedInteger, "rgba32ui"};
    case rgb10a2: return {4, 4, normalized, "rgb10_a2"};
  }
  return {};
}

}  // namespace qel::platform::gpu
