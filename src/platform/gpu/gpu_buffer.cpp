#include "platform/gpu/gpu_buffer.hpp"

#include <epoxy/gl.h>

#include <atomic>
#include <cstddef>
#include <limits>

#include "platform/gpu/gl_check.hpp"

namespace qel::platform::gpu {

namespace {

constexpr auto kMaxBufferBytes = static_cast<std::size_t>(std::numeric_limits<GLsizeiptr>::max());

bool rangeFits(std::size_t offset, std::size_t length, std::size_t size) {
  return length <= size && offset <= size - length;
}

std::atomic<bool> bufferStorageUnavailableForTesting{false};

bool hasBufferStorage() {
  if (bufferStorageUnavailableForTesting.load()) return false;
  return epoxy_gl_version() >= 44 || epoxy_has_gl_extension("GL_ARB_buffer_storage");
}

GLenum usageHint(GpuBufferUsage usage) {
  return usage == GpuBufferUsage::gpuWrites ? GL_DYNAMIC_COPY : GL_DYNAMIC_DRAW;
}

std::expected<GpuBuffer, GpuError> invalid(const char* why) {
  return std::unexpected(GpuError{GpuErrorKind::invalidArgument, why});
}

}  // namespace

std::expected<GpuBuffer, GpuError> GpuBuffer::create(std::size_t sizeBytes, GpuBufferUsage usage) {
  return createWithBytes(nullptr, sizeBytes, usage);
}

std::expected<GpuBuffer, GpuError> GpuBuffer::createMappedForReading(std::size_t sizeBytes) {
  if (sizeBytes == 0) return invalid("a buffer needs at least one byte");
  if (sizeBytes > kMaxBufferBytes) return invalid("the buffer is larger than GL can address");
  if (!hasBufferStorage()) {
    return std::unexpected(GpuError{GpuErrorKind::unsupported, "persistently mapped buffers need buffer storage"});
  }
  constexpr GLbitfield access = GL_MAP_READ_BIT | GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT;
  detail::clearGlErrors();
  GLuint name = 0;
  glGenBuffers(1, &name);
  GpuBuffer buffer{GlBufferName{name}, sizeBytes};
  glBindBuffer(GL_COPY_WRITE_BUFFER, name);
  glBufferStorage(GL_COPY_WRITE_BUFFER, static_cast<GLsizeiptr>(sizeBytes), nullptr, access);
  if (auto checked = detail::checkGl("glBufferStorage"); !checked) {
    glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
    return std::unexpected(checked.error());
  }
  // Defined contents: a reader that looks before any kernel ran sees zeros.
  const GLubyte zero = 0;
  glClearBufferData(GL_COPY_WRITE_BUFFER, GL_R8UI, GL_RED_INTEGER, GL_UNSIGNED_BYTE, &zero);
  void* mapped = glMapBufferRange(GL_COPY_WRITE_BUFFER, 0, static_cast<GLsizeiptr>(sizeBytes), access);
  glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
  if (auto checked = detail::checkGl("glMapBufferRange"); !checked) return std::unexpected(checked.error());
  if (mapped == nullptr) return std::unexpected(GpuError{GpuErrorKind::glError, "glMapBufferRange gave no memory"});
  buffer.mapped_ = Mapping{std::span{static_cast<const std::byte*>(mapped), sizeBytes}};
  return buffer;
}

void GpuBuffer::setBufferStorageUnavailableForTesting(bool unavailable) {
  bufferStorageUnavailableForTesting.store(unavailable);
}

std::expected<GpuBuffer, GpuError> GpuBuffer::createWithBytes(const void* data, std::size_t sizeBytes,
                                                              GpuBufferUsage usage) {
  if (sizeBytes == 0) return invalid("a buffer needs at least one byte");
  if (sizeBytes > kMaxBufferBytes) return invalid("the buffer is larger than GL can address");
  detail::clearGlErrors();
  GLuint name = 0;
  glGenBuffers(1, &name);
  GpuBuffer buffer{GlBufferName{name}, sizeBytes};
  // The copy-write target leaves the storage and uniform bindings alone.
  glBindBuffer(GL_COPY_WRITE_BUFFER, name);
  glBufferData(GL_COPY_WRITE_BUFFER, static_cast<GLsizeiptr>(sizeBytes), data, usageHint(usage));
  glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
  if (auto checked = detail::checkGl("glBufferData"); !checked) return std::unexpected(checked.error());
  return buffer;
}

std::expected<void, GpuError> GpuBuffer::writeBytes(const void* data, std::size_t sizeBytes, std::size_t offsetBytes) {
  if (!rangeFits(offsetBytes, sizeBytes, size_)) {
    return std::unexpected(GpuError{GpuErrorKind::invalidArgument, "the write runs past the end of the buffer"});
  }
  if (sizeBytes == 0) return {};
  detail::clearGlErrors();
  glBindBuffer(GL_COPY_WRITE_BUFFER, name_.get());
  glBufferSubData(GL_COPY_WRITE_BUFFER, static_cast<GLintptr>(offsetBytes), static_cast<GLsizeiptr>(sizeBytes), data);
  glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
  return detail::checkGl("glBufferSubData");
}

std::expected<void, GpuError> GpuBuffer::read(std::span<std::byte> out, std::size_t offsetBytes) const {
  if (!rangeFits(offsetBytes, out.size(), size_)) {
    return std::unexpected(GpuError{GpuErrorKind::invalidArgument, "the read runs past the end of the buffer"});
  }
  if (out.empty()) return {};
  detail::clearGlErrors();
  // Shader writes reach glGetBufferSubData only after this barrier; issuing
  // it here means a caller cannot forget it.
  glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
  glBindBuffer(GL_COPY_READ_BUFFER, name_.get());
  glGetBufferSubData(GL_COPY_READ_BUFFER, static_cast<GLintptr>(offsetBytes), static_cast<GLsizeiptr>(out.size()),
                     out.data());
  glBindBuffer(GL_COPY_READ_BUFFER, 0);
  return detail::checkGl("glGetBufferSubData");
}

void GpuBuffer::bindStorage(unsigned binding) const {
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, binding, name_.get());
}

void GpuBuffer::bindUniform(unsigned binding) const { glBindBufferBase(GL_UNIFORM_BUFFER, binding, name_.get()); }

}  // namespace qel::platform::gpu
