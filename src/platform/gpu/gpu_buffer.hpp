// GPU buffers for shader storage (SSBO) and uniform blocks (UBO).
//
// The layout of the bytes is the caller's: declare a C++ struct that mirrors
// the GLSL block under std430 (storage) or std140 (uniform) rules and pin its
// offsets with static_asserts (see glsl_layout.hpp). Every call needs the
// buffer's context current on the calling thread, except reading the bytes
// of a mapped buffer (createMappedForReading), which needs no context.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <ranges>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/gpu/gl_name.hpp"
#include "platform/gpu/gpu_error.hpp"

namespace qel::platform::gpu {

// A hint to the driver about who writes the buffer most.
enum class GpuBufferUsage : std::uint8_t {
  cpuWrites,  // uploaded often, read by shaders (parameters, input arrays)
  gpuWrites,  // written by shaders, read back or read by later kernels
};

template <class R>
concept GpuUploadRange = std::ranges::contiguous_range<R> && std::ranges::sized_range<R> &&
    std::is_trivially_copyable_v<std::ranges::range_value_t<R>>;

class GpuBuffer {
 public:
  // A buffer of sizeBytes undefined bytes. Errors: invalidArgument for zero
  // bytes or a size GL cannot address, glError (out of memory).
  static std::expected<GpuBuffer, GpuError> create(std::size_t sizeBytes,
                                                   GpuBufferUsage usage = GpuBufferUsage::cpuWrites);

  // A buffer holding a copy of `values` (any contiguous range of trivially
  // copyable values: a vector, an array, a span, one struct via std::span{&s, 1}).
  template <GpuUploadRange R>
  static std::expected<GpuBuffer, GpuError> createWith(const R& values,
                                                       GpuBufferUsage usage = GpuBufferUsage::cpuWrites) {
    return createWithBytes(std::ranges::data(values), byteSize(values), usage);
  }

  // A buffer of sizeBytes zero bytes whose storage stays mapped for reading
  // for its whole life (persistent and coherent), so that results of GPU
  // work are read through mappedBytes() on any thread, with no context
  // current, once a fence or finish has shown the work complete. Shaders
  // that write it end with a GpuBarrier::clientMappedBuffer barrier.
  // Errors: invalidArgument as create(), unsupported when the driver lacks
  // immutable buffer storage (OpenGL 4.4 or ARB_buffer_storage), glError.
  static std::expected<GpuBuffer, GpuError> createMappedForReading(std::size_t sizeBytes);

  // Makes createMappedForReading() answer unsupported, as on a driver
  // without buffer storage (tests of that path).
  static void setBufferStorageUnavailableForTesting(bool unavailable);

  GpuBuffer() = default;

  unsigned name() const { return name_.get(); }
  // The mapped storage of a buffer from createMappedForReading(); empty
  // for any other buffer. Valid while the buffer lives.
  std::span<const std::byte> mappedBytes() const { return mapped_.bytes; }
  std::size_t size() const { return size_; }

  // Copies `values` into the buffer at offsetBytes. Errors: invalidArgument
  // when the range does not fit, glError.
  template <GpuUploadRange R>
  std::expected<void, GpuError> write(const R& values, std::size_t offsetBytes = 0) {
    return writeBytes(std::ranges::data(values), byteSize(values), offsetBytes);
  }

  // Copies out.size() bytes from offsetBytes into `out`. Waits for earlier
  // shader writes (a buffer-update barrier is issued first).
  std::expected<void, GpuError> read(std::span<std::byte> out, std::size_t offsetBytes = 0) const;

  // The whole buffer as values of T. Errors: invalidArgument when the size
  // is not a multiple of sizeof(T).
  template <class T>
  requires std::is_trivially_copyable_v<T> && std::default_initializable<T> std::expected<std::vector<T>, GpuError>
  readAll()
  const {
    if (size_ % sizeof(T) != 0)
      return std::unexpected(GpuError{GpuErrorKind::invalidArgument, "size is not a multiple of the element"});
    std::vector<T> values(size_ / sizeof(T));
    if (auto done = read(std::as_writable_bytes(std::span{values})); !done) return std::unexpected(done.error());
    return values;
  }

  // Binds the whole buffer to a shader storage block binding
  // (layout(std430, binding = N) buffer ...) or a uniform block binding
  // (layout(std140, binding = N) uniform ...).
  void bindStorage(unsigned binding) const;
  void bindUniform(unsigned binding) const;

 private:
  // The mapping moves with the name, so a moved-from buffer shows none.
  struct Mapping {
    std::span<const std::byte> bytes;
    Mapping() = default;
    explicit Mapping(std::span<const std::byte> mapped) : bytes(mapped) {}
    Mapping(Mapping&& other) noexcept : bytes(std::exchange(other.bytes, {})) {}
    Mapping& operator=(Mapping&& other) noexcept {
      bytes = std::exchange(other.bytes, {});
      return *this;
    }
  };

  GpuBuffer(GlBufferName name, std::size_t size) : name_(std::move(name)), size_(size) {}

  template <class R>
  static std::size_t byteSize(const R& values) {
    return std::ranges::size(values) * sizeof(std::ranges::range_value_t<R>);
  }
  static std::expected<GpuBuffer, GpuError> createWithBytes(const void* data, std::size_t sizeBytes,
                                                            GpuBufferUsage usage);
  std::expected<void, GpuError> writeBytes(const void* data, std::size_t sizeBytes, std::size_t offsetBytes);

  GlBufferName name_;
  std::size_t size_ = 0;
  Mapping mapped_;
};

}  // namespace qel::platform::gpu
