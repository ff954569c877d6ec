// Compute dispatch with the memory barriers that make its writes visible.
//
// A dispatch's writes to buffers and images are not seen by later GL work
// until a barrier names that kind of access. dispatchCompute issues the
// barriers it is given after the dispatch; the default (all) is always
// correct, a narrower set is an optimisation for chains of kernels. Reads
// back to the CPU (GpuBuffer::read, GpuTexture::read) issue their own.
// Every call needs the program's context current on the calling thread.
#pragma once

#include <cstdint>
#include <expected>

#include "platform/gpu/gpu_error.hpp"
#include "platform/gpu/gpu_program.hpp"

namespace qel::platform::gpu {

// Which later accesses must see the dispatch's writes (combine with |).
enum class GpuBarrier : std::uint32_t {
  none = 0,
  storageBuffer = 1u << 0,       // SSBO reads and writes of later shaders
  uniformBuffer = 1u << 1,       // UBO reads
  textureFetch = 1u << 2,        // texture() sampling
  shaderImageAccess = 1u << 3,   // imageLoad / imageStore
  textureUpdate = 1u << 4,       // glTexSubImage / glGetTexImage
  bufferUpdate = 1u << 5,        // glBufferSubData / glGetBufferSubData
  framebuffer = 1u << 6,         // drawing into the image as a render target
  clientMappedBuffer = 1u << 7,  // shader writes seen through a persistent mapping (after a fence)
  all = 0xFFu,
};

constexpr GpuBarrier operator|(GpuBarrier a, GpuBarrier b) {
  return static_cast<GpuBarrier>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}

struct GpuGroupCount {
  std::uint32_t x = 1;
  std::uint32_t y = 1;
  std::uint32_t z = 1;

  bool operator==(const GpuGroupCount&) const = default;
};

// Runs `program` (a compute program) over `groups` work groups.
// Errors: invalidArgument for a graphics program or a zero count,
// dispatchTooLarge beyond the driver's group counts, glError.
std::expected<void, GpuError> dispatchCompute(const GpuProgram& program, GpuGroupCount groups,
                                              GpuBarrier barriers = GpuBarrier::all);

// Runs enough work groups of the program's local size to cover
// width x height x depth invocations. The shader must ignore invocations
// outside the range (gl_GlobalInvocationID beyond it), since the last groups
// may overhang.
std::expected<void, GpuError> dispatchComputeCovering(const GpuProgram& program, std::uint32_t width,
                                                      std::uint32_t height = 1, std::uint32_t depth = 1,
                                                      GpuBarrier barriers = GpuBarrier::all);

}  // namespace qel::platform::gpu
