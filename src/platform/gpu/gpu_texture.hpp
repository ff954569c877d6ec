// Immutable-size 2D textures: upload from CPU pixels, read back, bind for
// sampling or for image load/store in compute shaders. One mip level; nearest
// filtering and clamp-to-edge until told otherwise. Every call needs the
// texture's context current on the calling thread.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <ranges>
#include <span>
#include <type_traits>
#include <vector>

#include "platform/gpu/gl_name.hpp"
#include "platform/gpu/gpu_buffer.hpp"
#include "platform/gpu/gpu_error.hpp"
#include "platform/gpu/gpu_texture_format.hpp"

namespace qel::platform::gpu {

enum class GpuFilter : std::uint8_t { nearest, linear };
enum class GpuImageAccess : std::uint8_t { readOnly, writeOnly, readWrite };

class GpuTexture {
 public:
  // Errors: invalidArgument for a zero or oversized dimension, glError.
  static std::expected<GpuTexture, GpuError> create(GpuTextureFormat format, std::uint32_t width, std::uint32_t height);

  GpuTexture() = default;

  unsigned name() const { return name_.get(); }
  GpuTextureFormat format() const { return format_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // Bytes of the whole image with tight rows.
  std::size_t byteCount() const;

  // Replaces the whole image from `pixels` in the format's CPU layout
  // (gpu_texture_format.hpp). rowStrideBytes 0 means tight rows; otherwise it
  // must be a multiple of the pixel size and at least one row. Errors:
  // invalidArgument when the data is too short or the stride unusable, glError.
  template <GpuUploadRange R>
  std::expected<void, GpuError> upload(const R& pixels, std::size_t rowStrideBytes = 0) {
    return uploadBytes(std::ranges::data(pixels), std::ranges::size(pixels) * sizeof(std::ranges::range_value_t<R>),
                       rowStrideBytes);
  }

  // The whole image with tight rows, after earlier shader writes (a
  // texture-update barrier is issued first).
  std::expected<std::vector<std::byte>, GpuError> read() const;

  // As read(), as values of T (uint8_t, uint16_t, float, uint32_t ...).
  template <class T>
  requires std::is_trivially_copyable_v<T> && std::default_initializable<T> std::expected<std::vector<T>, GpuError>
  readAs()
  const {
    if (byteCount() % sizeof(T) != 0) {
      return std::unexpected(GpuError{GpuErrorKind::invalidArgument, "the image is not a whole number of values"});
    }
    std::vector<T> values(byteCount() / sizeof(T));
    if (auto done = readInto(std::as_writable_bytes(std::span{values})); !done) return std::unexpected(done.error());
    return values;
  }

  void setFilter(GpuFilter filter);
  // For sampler2D / usampler2D uniforms bound to texture unit `unit`.
  void bindSampler(unsigned unit) const;
  // For image2D / uimage2D uniforms with layout(binding = unit, <format>).
  void bindImage(unsigned unit, GpuImageAccess access) const;

 private:
  GpuTexture(GlTextureName name, GpuTextureFormat format, std::uint32_t width, std::uint32_t height)
      : name_(std::move(name)), format_(format), width_(width), height_(height) {}

  std::expected<void, GpuError> uploadBytes(const void* data, std::size_t sizeBytes, std::size_t rowStrideBytes);
  std::expected<void, GpuError> readInto(std::span<std::byte> out) const;

  GlTextureName name_;
  GpuTextureFormat format_ = GpuTextureFormat::rgba8;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

}  // namespace qel::platform::gpu
