#include "platform/gpu/gpu_compute.hpp"

#include <epoxy/gl.h>

#include <fmt/format.h>

#include "platform/gpu/gl_check.hpp"

namespace qel::platform::gpu {

namespace {

GLbitfield glBarrierBits(GpuBarrier barriers) {
  const auto bits = static_cast<std::uint32_t>(barriers);
  GLbitfield result = 0;
  if (bits & static_cast<std::uint32_t>(GpuBarrier::storageBuffer)) result |= GL_SHADER_STORAGE_BARRIER_BIT;
  if (bits & static_cast<std::uint32_t>(GpuBarrier::uniformBuffer)) result |= GL_UNIFORM_BARRIER_BIT;
  if (bits & static_cast<std::uint32_t>(GpuBarrier::textureFetch)) result |= GL_TEXTURE_FETCH_BARRIER_BIT;
  if (bits & static_cast<std::uint32_t>(GpuBarrier::shaderImageAccess)) result |= GL_SHADER_IMAGE_ACCESS_BARRIER_BIT;
  if (bits & static_cast<std::uint32_t>(GpuBarrier::textureUpdate)) result |= GL_TEXTURE_UPDATE_BARRIER_BIT;
  if (bits & static_cast<std::uint32_t>(GpuBarrier::bufferUpdate)) result |= GL_BUFFER_UPDATE_BARRIER_BIT;
  if (bits & static_cast<std::uint32_t>(GpuBarrier::framebuffer)) result |= GL_FRAMEBUFFER_BARRIER_BIT;
  // The bit is unknown to a driver without buffer storage (and there is no
  // mapped buffer there to wait for): passing it would fail the barrier.
  if ((bits & static_cast<std::uint32_t>(GpuBarrier::clientMappedBuffer)) &&
      (epoxy_gl_version() >= 44 || epoxy_has_gl_extension("GL_ARB_buffer_storage"))) {
    result |= GL_CLIENT_MAPPED_BUFFER_BARRIER_BIT;
  }
  return result;
}

std::uint32_t groupsCovering(std::uint32_t items, std::uint32_t localSize) {
  return items / localSize + (items % localSize != 0 ? 1 : 0);
}

}  // namespace

std::expected<void, GpuError> dispatchCompute(const GpuProgram& program, GpuGroupCount groups, GpuBarrier barriers) {
  if (program.kind() != GpuProgramKind::compute) {
    return std::unexpected(GpuError{GpuErrorKind::invalidArgument, "dispatch needs a compute program"});
  }
  if (groups.x == 0 || groups.y == 0 || groups.z == 0) {
    return std::unexpected(GpuError{GpuErrorKind::invalidArgument, "a dispatch needs at least one group per axis"});
  }
  const std::uint32_t counts[3] = {groups.x, groups.y, groups.z};
  for (GLuint axis = 0; axis < 3; ++axis) {
    GLint limit = 0;
    glGetIntegeri_v(GL_MAX_COMPUTE_WORK_GROUP_COUNT, axis, &limit);
    if (limit > 0 && counts[axis] > static_cast<std::uint32_t>(limit)) {
      return std::unexpected(GpuError{GpuErrorKind::dispatchTooLarge,
                                      fmt::format("{} groups on axis {}, at most {}", counts[axis], axis, limit)});
    }
  }
  detail::clearGlErrors();
  program.use();
  glDispatchCompute(groups.x, groups.y, groups.z);
  if (const GLbitfield bits = glBarrierBits(barriers); bits != 0) glMemoryBarrier(bits);
  return detail::checkGl("glDispatchCompute");
}

std::expected<void, GpuError> dispatchComputeCovering(const GpuProgram& program, std::uint32_t width,
                                                      std::uint32_t height, std::uint32_t depth, GpuBarrier barriers) {
  const auto& local = program.localSize();
  if (program.kind() != GpuProgramKind::compute || local[0] == 0 || local[1] == 0 || local[2] == 0) {
    return std::unexpected(GpuError{GpuErrorKind::invalidArgument, "dispatch needs a compute program"});
  }
  return dispatchCompute(
      program, {groupsCovering(width, local[0]), groupsCovering(height, local[1]), groupsCovering(depth, local[2])},
      barriers);
}

}  // namespace qel::platform::gpu
