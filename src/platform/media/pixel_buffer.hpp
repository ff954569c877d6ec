// Pixel buffers: one picture in one pixel format, its planes, and its
// attachments (colour tags, HDR metadata, source facts).
//
// Architecture note: decoders, capture sources and the GPU stages create
// buffers (directly, from a PixelBufferPool, or around memory another
// library owns, such as a decoded frame) and hand them on as
// std::shared_ptr<PixelBuffer>; the last holder to drop one frees it or
// returns it to its pool. The layout of each format comes from
// pixel_format.hpp; attachment keys and values from
// pixel_buffer_attachments.hpp.
//
// Thread note: the pixel data is the business of whoever holds the buffer;
// this class does not lock it (a producer fills a buffer before publishing
// it, consumers only read). The attachments have their own mutex, since
// several queues read and tag a shared picture.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "platform/media/attachment_dictionary.hpp"
#include "platform/media/four_char_code.hpp"
#include "platform/media/pixel_buffer_fwd.hpp"
#include "platform/media/pixel_format.hpp"

namespace qel::platform {

enum class PixelBufferError : std::uint8_t {
  unsupportedPixelFormat,  // a code pixelFormatInfo does not know
  invalidDimensions,       // width or height below 1 or above kMaximumPixelDimension
  invalidRowAlignment,     // not a power of two from 1 to 4096
  sizeTooLarge,            // the planes would take more than kMaximumPixelBufferBytes
  allocationFailed,        // the system had no memory for the planes
  invalidPlaneLayout,      // foreign planes: wrong count, null address or rows too short
  invalidPoolSize,         // a pool of no buffers
  poolExhausted,           // a pool's buffers are all in use
};

// The fixed text of an error.
std::string_view description(PixelBufferError error);

inline constexpr std::size_t kDefaultPixelBufferRowAlignment = 64;
// No picture this program handles comes close (an 8K half-float picture
// takes 265 MB); anything larger is a corrupt size.
inline constexpr std::size_t kMaximumPixelBufferBytes = std::size_t{1} << 30;
// Rows a pool may keep below each plane (see PixelBufferPool::Configuration);
// decoders need a few dozen at most.
inline constexpr std::size_t kMaximumPaddingRows = 256;

// What a new buffer's bytes hold before its producer writes.
enum class PixelBufferFill : std::uint8_t {
  zeroed,  // every byte zero
  // Only the row padding (the bytes past each row's samples, up to
  // bytesPerRow) is zero; the samples are left as the allocator gave them.
  // For producers that write every sample of every row before anyone reads
  // the buffer (the decoders' picture copy): zeroing a picture they then
  // overwrite would touch all of its memory twice.
  rowPaddingOnly,
};

// One plane of memory that someone else owns.
struct ForeignPlane {
  std::uint8_t* baseAddress = nullptr;
  std::size_t bytesPerRow = 0;
};

class PixelBuffer {
 public:
  using Result = std::expected<std::shared_ptr<PixelBuffer>, PixelBufferError>;
  using ReleaseCallback = std::function<void()>;

  // A new buffer with zeroed planes. Each plane starts on, and each row is
  // padded to, a multiple of `rowAlignment` bytes (and of the format's own
  // row alignment, 128 for 'v210'). Errors: unsupportedPixelFormat,
  // invalidDimensions, invalidRowAlignment, sizeTooLarge, allocationFailed.
  static Result create(FourCharCode pixelFormat, std::int64_t width, std::int64_t height,
                       std::size_t rowAlignment = kDefaultPixelBufferRowAlignment);

  // A buffer over planes another owner keeps alive, without copying.
  // `release` runs exactly once, when the buffer is destroyed (on the thread
  // that drops the last reference). When wrapping fails the callback is
  // dropped without being called, and the memory stays the caller's.
  // Errors: unsupportedPixelFormat, invalidDimensions, invalidPlaneLayout
  // (not one plane per format plane, a null address, or a row shorter than
  // the plane's samples).
  static Result wrap(FourCharCode pixelFormat, std::int64_t width, std::int64_t height,
                     std::span<const ForeignPlane> planes, ReleaseCallback release);

  ~PixelBuffer();
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  FourCharCode pixelFormat() const { return format_->code; }
  const PixelFormatInfo& formatInfo() const { return *format_; }
  int width() const { return width_; }
  int height() const { return height_; }
  bool wrapsForeignMemory() const { return storage_ == nullptr; }

  // Packed formats have one plane. Plane accessors take an index below
  // planeCount(); any other index gives nullptr, zero or an empty span.
  std::size_t planeCount() const { return static_cast<std::size_t>(format_->planeCount); }
  std::uint8_t* baseAddress(std::size_t plane);
  const std::uint8_t* baseAddress(std::size_t plane) const;
  std::size_t bytesPerRow(std::size_t plane) const;
  int planeWidth(std::size_t plane) const;
  int planeHeight(std::size_t plane) const;
  // The plane's rows, each bytesPerRow long (the last row included).
  std::span<std::uint8_t> planeBytes(std::size_t plane);
  std::span<const std::uint8_t> planeBytes(std::size_t plane) const;
  // The bytes the samples of one row take (no padding); empty for a row
  // outside the plane.
  std::span<std::uint8_t> row(std::size_t plane, int y);
  std::span<const std::uint8_t> row(std::size_t plane, int y) const;

  AttachmentDictionary& attachments() { return attachments_; }
  const AttachmentDictionary& attachments() const { return attachments_; }

  // Zeroes the bytes past each row's samples in every plane. Planes follow
  // one another without gaps (a pool's padding rows between them are zeroed
  // when a buffer is made), so with this and every sample written no byte
  // of the buffer is left unset.
  void zeroRowPadding();

 private:
  friend class PixelBufferPool;

  struct Plane {
    std::uint8_t* base = nullptr;
    std::size_t bytesPerRow = 0;
    PixelPlaneGeometry geometry;
  };
  struct AlignedFree {
    std::size_t alignment;
    void operator()(std::uint8_t* memory) const;
  };
  using Storage = std::unique_ptr<std::uint8_t, AlignedFree>;

  PixelBuffer(const PixelFormatInfo& format, int width, int height);

  // The allocation behind create() and the pools.
  static std::expected<std::unique_ptr<PixelBuffer>, PixelBufferError> allocate(
      FourCharCode pixelFormat, std::int64_t width, std::int64_t height, std::size_t rowAlignment,
      PixelBufferFill fill = PixelBufferFill::zeroed, std::size_t paddingRows = 0);
  const Plane* plane(std::size_t index) const;

  const PixelFormatInfo* format_;
  int width_;
  int height_;
  std::array<Plane, 3> planes_{};
  Storage storage_;          // our own planes, or null for foreign memory
  ReleaseCallback release_;  // foreign memory's owner, called once from the destructor
  AttachmentDictionary attachments_;
};

}  // namespace qel::platform
