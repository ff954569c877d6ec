#include "platform/gpu/gpu_texture.hpp"

#include <epoxy/gl.h>

#include "platform/gpu/gl_check.hpp"

namespace qel::platform::gpu {

namespace {

// No driver offers textures this wide; the cap keeps every byte count far
// from overflow.
constexpr std::uint32_t kMaxDimension = 65536;

struct GlFormat {
  GLenum internalFormat;
  GLenum pixelFormat;
  GLenum pixelType;
};

GlFormat glFormat(GpuTextureFormat format) {
  using enum GpuTextureFormat;
  switch (format) {
    case r8: return {GL_R8, GL_RED, GL_UNSIGNED_BYTE};
    case rg8: return {GL_RG8, GL_RG, GL_UNSIGNED_BYTE};
    case rgba8: return {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE};
    case r16: return {GL_R16, GL_RED, GL_UNSIGNED_SHORT};
    case rg16: return {GL_RG16, GL_RG, GL_UNSIGNED_SHORT};
    case rgba16: return {GL_RGBA16, GL_RGBA, GL_UNSIGNED_SHORT};
    case r16f: return {GL_R16F, GL_RED, GL_HALF_FLOAT};
    case rg16f: return {GL_RG16F, GL_RG, GL_HALF_FLOAT};
    case rgba16f: return {GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT};
    case r32f: return {GL_R32F, GL_RED, GL_FLOAT};
    case rg32f: return {GL_RG32F, GL_RG, GL_FLOAT};
    case rgba32f: return {GL_RGBA32F, GL_RGBA, GL_FLOAT};
    case r32ui: return {GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT};
    case rg32ui: return {GL_RG32UI, GL_RG_INTEGER, GL_UNSIGNED_INT};
    case rgba32ui: return {GL_RGBA32UI, GL_RGBA_INTEGER, GL_UNSIGNED_INT};
    case rgb10a2: return {GL_RGB10_A2, GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV};
  }
  return {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE};
}

GLenum glAccess(GpuImageAccess access) {
  switch (access) {
    case GpuImageAccess::readOnly: return GL_READ_ONLY;
    case GpuImageAccess::writeOnly: return GL_WRITE_ONLY;
    case GpuImageAccess::readWrite: return GL_READ_WRITE;
  }
  return GL_READ_WRITE;
}

std::unexpected<GpuError> invalid(const char* why) {
  return std::unexpected(GpuError{GpuErrorKind::invalidArgument, why});
}

}  // namespace

std::expected<GpuTexture, GpuError> GpuTexture::create(GpuTextureFormat format, std::uint32_t width,
                                                       std::uint32_t height) {
  if (width == 0 || height == 0) return invalid("a texture needs at least one pixel");
  if (width > kMaxDimension || height > kMaxDimension) return invalid("the texture is wider or taller than 65536");
  const GlFormat gl = glFormat(format);
  detail::clearGlErrors();
  GLuint name = 0;
  glGenTextures(1, &name);
  GpuTexture texture{GlTextureName{name}, format, width, height};
  glBindTexture(GL_TEXTURE_2D, name);
  glTexStorage2D(GL_TEXTURE_2D, 1, gl.internalFormat, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
  // Integer textures cannot be filtered; nearest is also what exact
  // per-pixel kernels want.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glBindTexture(GL_TEXTURE_2D, 0);
  if (auto checked = detail::checkGl("glTexStorage2D"); !checked) return std::unexpected(checked.error());
  return texture;
}

std::size_t GpuTexture::byteCount() const {
  return std::size_t{width_} * height_ * textureFormatTraits(format_).bytesPerPixel;
}

std::expected<void, GpuError> GpuTexture::uploadBytes(const void* data, std::size_t sizeBytes,
                                                      std::size_t rowStrideBytes) {
  const std::size_t pixelBytes = textureFormatTraits(format_).bytesPerPixel;
  const std::size_t rowBytes = std::size_t{width_} * pixelBytes;
  if (rowStrideBytes == 0) rowStrideBytes = rowBytes;
  if (rowStrideBytes < rowBytes || rowStrideBytes % pixelBytes != 0) {
    return invalid("the row stride is shorter than a row or not a whole number of pixels");
  }
  // Strides come from pixel buffers; the bound keeps the size sum exact.
  if (rowStrideBytes > rowBytes + (std::size_t{1} << 24)) return invalid("the row stride is implausibly large");
  const std::size_t needed = rowStrideBytes * (height_ - 1) + rowBytes;
  if (sizeBytes < needed) return invalid("the pixel data is shorter than the image");

  const GlFormat gl = glFormat(format_);
  detail::clearGlErrors();
  glBindTexture(GL_TEXTURE_2D, name_.get());
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(rowStrideBytes / pixelBytes));
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_), gl.pixelFormat,
                  gl.pixelType, data);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glBindTexture(GL_TEXTURE_2D, 0);
  return detail::checkGl("glTexSubImage2D");
}

std::expected<std::vector<std::byte>, GpuError> GpuTexture::read() const {
  std::vector<std::byte> bytes(byteCount());
  if (auto done = readInto(bytes); !done) return std::unexpected(done.error());
  return bytes;
}

std::expected<void, GpuError> GpuTexture::readInto(std::span<std::byte> out) const {
  if (out.size() != byteCount()) return invalid("the read-back span does not match the image");
  const GlFormat gl = glFormat(format_);
  detail::clearGlErrors();
  // Image stores from compute shaders reach glGetTexImage only after this barrier.
  glMemoryBarrier(GL_TEXTURE_UPDATE_BARRIER_BIT);
  glBindTexture(GL_TEXTURE_2D, name_.get());
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glGetTexImage(GL_TEXTURE_2D, 0, gl.pixelFormat, gl.pixelType, out.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  return detail::checkGl("glGetTexImage");
}

void GpuTexture::setFilter(GpuFilter filter) {
  const GLint mode = filter == GpuFilter::linear ? GL_LINEAR : GL_NEAREST;
  glBindTexture(GL_TEXTURE_2D, name_.get());
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, mode);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, mode);
  glBindTexture(GL_TEXTURE_2D, 0);
}

void GpuTexture::bindSampler(unsigned unit) const {
  glActiveTexture(GL_TEXTURE0 + unit);
  glBindTexture(GL_TEXTURE_2D, name_.get());
  glActiveTexture(GL_TEXTURE0);
}

void GpuTexture::bindImage(unsigned unit, GpuImageAccess access) const {
  glBindImageTexture(unit, name_.get(), 0, GL_FALSE, 0, glAccess(access), glFormat(format_).internalFormat);
}

}  // namespace qel::platform::gpu
