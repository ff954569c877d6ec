/*
 * Builds the memory layout of a picture and hands out bounds-checked views of its planes. Owned
 * pictures get one aligned allocation holding the planes back to back, while wrapped ones take
 * plane addresses from another owner and keep a callback to run at destruction. Both paths
 * validate format and size first and fill the same plane table, so the accessors need not know who
 * owns the bytes. Errors come back as values, and a buffer reaches the caller only once its whole
 * table is filled.
 */
#include "platform/media/pixel_buffer.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

namespace qel::platform {
namespace {

constexpr std::size_t kMaximumRowAlignment = 4096;

// Empty when the sum wraps, so a size computation can stop before a small wrapped number passes
// for a valid size.
std::optional<std::size_t> checkedAdd(std::size_t a, std::size_t b) {
  std::size_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

std::optional<std::size_t> checkedMul(std::size_t a, std::size_t b) {
  std::size_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
  return product;
}

// `value` rounded up to a multiple of the power of two `alignment`.
std::optional<std::size_t> alignUp(std::size_t value, std::size_t alignment) {
  // Adding alignment - 1 and clearing the low bits rounds up: 1930 at 64 becomes 1993, then 1984.
  // The mask works only for a power of two.
  const auto padded = checkedAdd(value, alignment - 1);
  if (!padded) return std::nullopt;
  return *padded & ~(alignment - 1);
}

// A multiple of both the caller's power of two and the format's own
// alignment (128 for 'v210', itself a power of two).
std::size_t rowMultiple(const PixelFormatInfo& format, std::size_t rowAlignment) {
  // The larger of two powers of two is a multiple of the smaller, so the maximum satisfies both:
  // 64 from the caller and 128 from the format give 128.
  return std::max(rowAlignment, static_cast<std::size_t>(format.rowAlignment));
}

// Tests the 64-bit values before they are narrowed to int, so an oversized dimension is refused
// instead of being cut down to a plausible one.
bool validDimensions(std::int64_t width, std::int64_t height) {
  return width >= 1 && height >= 1 && width <= kMaximumPixelDimension && height <= kMaximumPixelDimension;
}

}  // namespace

std::string_view description(PixelBufferError error) {
  switch (error) {
    case PixelBufferError::unsupportedPixelFormat: return "unsupported pixel format";
    case PixelBufferError::invalidDimensions: return "invalid pixel buffer dimensions";
    case PixelBufferError::invalidRowAlignment: return "invalid row alignment";
    case PixelBufferError::sizeTooLarge: return "pixel buffer too large";
    case PixelBufferError::allocationFailed: return "pixel buffer allocation failed";
    case PixelBufferError::invalidPlaneLayout: return "invalid plane layout";
    case PixelBufferError::invalidPoolSize: return "invalid pixel buffer pool size";
    case PixelBufferError::poolExhausted: return "pixel buffer pool exhausted";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "unknown pixel buffer error";
}

// Aligned operator delete must receive the same alignment as the matching new, which is why the
// deleter carries it.
void PixelBuffer::AlignedFree::operator()(std::uint8_t* memory) const {
  ::operator delete(memory, std::align_val_t(alignment));
}

// Keeps a pointer to the format entry, not a copy, so the entry must outlive the buffer. The
// planes stay null until allocate() or wrap() fills them.
PixelBuffer::PixelBuffer(const PixelFormatInfo& format, int width, int height)
    : format_(&format), width_(width), height_(height) {}

// The callback runs before any member is destroyed, and is empty for owned memory, which storage_
// frees afterwards. It must not throw, since an exception leaving a destructor ends the program.
PixelBuffer::~PixelBuffer() {
  if (release_) release_();
}

PixelBuffer::Result PixelBuffer::create(FourCharCode pixelFormat, std::int64_t width, std::int64_t height,
                                        std::size_t rowAlignment) {
  auto buffer = allocate(pixelFormat, width, height, rowAlignment);
  if (!buffer) return std::unexpected(buffer.error());
  return std::shared_ptr<PixelBuffer>(std::move(*buffer));
}

std::expected<std::unique_ptr<PixelBuffer>, PixelBufferError> PixelBuffer::allocate(
    FourCharCode pixelFormat, std::int64_t width, std::int64_t height, std::size_t rowAlignment, PixelBufferFill fill,
    std::size_t paddingRows) {
  const PixelFormatInfo* format = pixelFormatInfo(pixelFormat);
  if (format == nullptr) return std::unexpected(PixelBufferError::unsupportedPixelFormat);
  if (!validDimensions(width, height)) return std::unexpected(PixelBufferError::invalidDimensions);
  if (rowAlignment == 0 || rowAlignment > kMaximumRowAlignment || !std::has_single_bit(rowAlignment)) {
    return std::unexpected(PixelBufferError::invalidRowAlignment);
  }
  // This bound also keeps the plain addition of height and padding rows below from wrapping.
  if (paddingRows > kMaximumPaddingRows) return std::unexpected(PixelBufferError::sizeTooLarge);

  // Lay the planes out one after another, each starting aligned, checking
  // every step so that no size can wrap around. Every plane's size is a
  // multiple of the alignment, so each starts where the one before ends.
  const std::size_t alignment = rowMultiple(*format, rowAlignment);
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<PixelBuffer> buffer(new PixelBuffer(*format, int(width), int(height)));
  // Offsets are remembered because no base address exists until the total is known. Like planes_,
  // this has room for three planes at most.
  std::array<std::size_t, 3> offsets{};
  std::size_t total = 0;
  for (std::size_t index = 0; index < buffer->planeCount(); ++index) {
    const auto geometry = planeGeometry(*format, index, width, height);
    if (!geometry) return std::unexpected(PixelBufferError::invalidDimensions);
    // For 1930 sample bytes at alignment 64 the stride is 1984; 1080 rows plus 8 padding rows then
    // take 1984 × 1088 = 2158592 bytes.
    const auto stride = alignUp(geometry->minimumBytesPerRow, alignment);
    // Padding rows follow the plane's own rows, inside its share of memory.
    const auto planeSize = stride ? checkedMul(*stride, std::size_t(geometry->height) + paddingRows) : std::nullopt;
    const auto start = alignUp(total, alignment);
    const auto end = planeSize && start ? checkedAdd(*start, *planeSize) : std::nullopt;
    // An empty end stands for an overflow in any of the steps above.
    if (!end || *end > kMaximumPixelBufferBytes) return std::unexpected(PixelBufferError::sizeTooLarge);
    offsets[index] = *start;
    total = *end;
    buffer->planes_[index] = Plane{nullptr, *stride, *geometry};
  }

  // Offsets are multiples of the row alignment, so a base aligned at least as strictly keeps every
  // plane start aligned. With a row alignment of 1 the block itself still starts on 64.
  const std::size_t baseAlignment = std::max(alignment, kDefaultPixelBufferRowAlignment);
  void* memory = ::operator new(total, std::align_val_t(baseAlignment), std::nothrow);
  if (memory == nullptr) return std::unexpected(PixelBufferError::allocationFailed);
  buffer->storage_ = Storage(static_cast<std::uint8_t*>(memory), AlignedFree{baseAlignment});
  for (std::size_t index = 0; index < buffer->planeCount(); ++index) {
    buffer->planes_[index].base = buffer->storage_.get() + offsets[index];
  }
  // Zeroed so that row padding and unwritten pictures never carry stale data
  // of an earlier owner of that memory into an output. A producer that
  // writes every sample leaves only the padding to clear.
  if (fill == PixelBufferFill::zeroed) {
    std::memset(memory, 0, total);
  } else {
    buffer->zeroRowPadding();
    // zeroRowPadding() stops at each plane's own height, so the padding rows below it are cleared
    // here, over their full stride.
    for (std::size_t index = 0; index < buffer->planeCount(); ++index) {
      const Plane& p = buffer->planes_[index];
      std::memset(p.base + p.bytesPerRow * std::size_t(p.geometry.height), 0, p.bytesPerRow * paddingRows);
    }
  }
  return buffer;
}

PixelBuffer::Result PixelBuffer::wrap(FourCharCode pixelFormat, std::int64_t width, std::int64_t height,
                                      std::span<const ForeignPlane> planes, ReleaseCallback release) {
  const PixelFormatInfo* format = pixelFormatInfo(pixelFormat);
  if (format == nullptr) return std::unexpected(PixelBufferError::unsupportedPixelFormat);
  if (!validDimensions(width, height)) return std::unexpected(PixelBufferError::invalidDimensions);
  if (planes.size() != static_cast<std::size_t>(format->planeCount)) {
    return std::unexpected(PixelBufferError::invalidPlaneLayout);
  }

  // An early return below destroys this buffer while release_ is still empty, so nothing is
  // called.
  std::shared_ptr<PixelBuffer> buffer(new PixelBuffer(*format, int(width), int(height)));
  for (std::size_t index = 0; index < planes.size(); ++index) {
    const ForeignPlane& foreign = planes[index];
    const auto geometry = planeGeometry(*format, index, width, height);
    if (!geometry) return std::unexpected(PixelBufferError::invalidDimensions);
    // Any stride long enough for the samples is accepted, whatever its alignment. The product is
    // checked here because planeBytes() and row() multiply the same numbers unchecked.
    if (foreign.baseAddress == nullptr || foreign.bytesPerRow < geometry->minimumBytesPerRow ||
        !checkedMul(foreign.bytesPerRow, std::size_t(geometry->height))) {
      return std::unexpected(PixelBufferError::invalidPlaneLayout);
    }
    buffer->planes_[index] = Plane{foreign.baseAddress, foreign.bytesPerRow, *geometry};
  }
  // Only now does the buffer own the memory: a failure above drops the
  // callback unused.
  buffer->release_ = std::move(release);
  return buffer;
}

void PixelBuffer::zeroRowPadding() {
  for (std::size_t index = 0; index < planeCount(); ++index) {
    const Plane& p = planes_[index];
    const std::size_t samples = p.geometry.minimumBytesPerRow;
    // Rows without padding are skipped, which also keeps the subtraction below from going under
    // zero.
    if (p.bytesPerRow <= samples) continue;
    for (int y = 0; y < p.geometry.height; ++y) {
      std::memset(p.base + p.bytesPerRow * std::size_t(y) + samples, 0, p.bytesPerRow - samples);
    }
  }
}

// The one index check behind the plane accessors, which turn null into their own empty result.
const PixelBuffer::Plane* PixelBuffer::plane(std::size_t index) const {
  return index < planeCount() ? &planes_[index] : nullptr;
}

std::uint8_t* PixelBuffer::baseAddress(std::size_t index) {
  const Plane* p = plane(index);
  return p ? p->base : nullptr;
}

const std::uint8_t* PixelBuffer::baseAddress(std::size_t index) const {
  const Plane* p = plane(index);
  return p ? p->base : nullptr;
}

std::size_t PixelBuffer::bytesPerRow(std::size_t index) const {
  const Plane* p = plane(index);
  return p ? p->bytesPerRow : 0;
}

int PixelBuffer::planeWidth(std::size_t index) const {
  const Plane* p = plane(index);
  return p ? p->geometry.width : 0;
}

int PixelBuffer::planeHeight(std::size_t index) const {
  const Plane* p = plane(index);
  return p ? p->geometry.height : 0;
}

// Spans full strides, row padding included, but leaves out any padding rows kept below the plane.
std::span<std::uint8_t> PixelBuffer::planeBytes(std::size_t index) {
  const Plane* p = plane(index);
  if (p == nullptr) return {};
  return {p->base, p->bytesPerRow * std::size_t(p->geometry.height)};
}

std::span<const std::uint8_t> PixelBuffer::planeBytes(std::size_t index) const {
  // Casting const away is harmless here: the other overload only reads members, and the result
  // becomes a span of const bytes.
  return const_cast<PixelBuffer*>(this)->planeBytes(index);
}

std::span<std::uint8_t> PixelBuffer::row(std::size_t index, int y) {
  const Plane* p = plane(index);
  // A negative y must be caught before the conversion to std::size_t, which would make it a huge
  // offset.
  if (p == nullptr || y < 0 || y >= p->geometry.height) return {};
  return {p->base + p->bytesPerRow * std::size_t(y), p->geometry.minimumBytesPerRow};
}

std::span<const std::uint8_t> PixelBuffer::row(std::size_t index, int y) const {
  return const_cast<PixelBuffer*>(this)->row(index, y);
}

}  // namespace qel::platform
