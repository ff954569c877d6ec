// A pool of pixel buffers of one format and size, with a bounded count.
//
// A pool starts with its minimum of buffers made up front and grows past it
// on demand, one buffer per request that finds none idle, up to its hard
// bound (`maximumBufferCount`).
//
// Decoders and GPU stages draw a buffer per picture; allocating and zeroing
// a 4K picture each time would cost more than the work on it. A buffer drawn
// from a pool goes back to it when its last std::shared_ptr is dropped
// (whichever thread that happens on), with its attachments cleared; its
// pixels are kept as they were, for the next producer to overwrite. When
// every buffer the bound allows is in use, drawing fails at once with
// poolExhausted: a pipeline that outruns its consumer must drop pictures,
// not wait on them. Buffers still out when the pool goes away are freed
// normally when they are dropped.
//
// Thread note: all members are safe to call from any thread; the pool's
// mutex guards its idle list and counts and is never held while a buffer is
// allocated, cleared or freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/media/pixel_buffer.hpp"

namespace qel::platform {

class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
 public:
  struct Configuration {
    FourCharCode pixelFormat = kCVPixelFormatType_32BGRA;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::size_t maximumBufferCount = 0;  // buffers in use and idle together, at least 1
    // Buffers made when the pool is created (at least one is always made),
    // so the first pictures of a new geometry pay no allocation. At most
    // maximumBufferCount.
    std::size_t minimumBufferCount = 0;
    std::size_t rowAlignment = kDefaultPixelBufferRowAlignment;
    // What each new buffer holds: rowPaddingOnly only for producers that
    // write every sample of a buffer before handing it on.
    PixelBufferFill fill = PixelBufferFill::zeroed;
    // Rows of memory kept below each plane's last row, zeroed when a buffer
    // is made and outside the picture (height, planeBytes and row() do not
    // count them): room for a decoder that writes whole coded blocks past
    // the picture's bottom edge straight into a buffer's plane. At most
    // kMaximumPaddingRows.
    std::size_t paddingRows = 0;
  };

  // Errors: invalidPoolSize for a bound of 0 or a minimum above the bound;
  // allocationFailed when the minimum cannot be made; every error of
  // PixelBuffer::create for the format, size and alignment (checked here,
  // before any buffer is made).
  static std::expected<std::shared_ptr<PixelBufferPool>, PixelBufferError> create(const Configuration& configuration);

  ~PixelBufferPool();
  PixelBufferPool(const PixelBufferPool&) = delete;
  PixelBufferPool& operator=(const PixelBufferPool&) = delete;

  // An idle buffer, or a new one while the bound allows. Errors:
  // poolExhausted when every buffer is in use; allocationFailed.
  PixelBuffer::Result createPixelBuffer();

  // Frees the idle buffers (buffers in use are not affected).
  void flush();

  const Configuration& configuration() const { return configuration_; }
  std::size_t buffersInUse() const;
  std::size_t idleBufferCount() const;

 private:
  struct Token {};
  struct ReturnToPool {
    std::weak_ptr<PixelBufferPool> pool;
    void operator()(PixelBuffer* buffer) const;
  };

 public:
  PixelBufferPool(Token, const Configuration& configuration);

 private:
  void recycle(std::unique_ptr<PixelBuffer> buffer);
  PixelBuffer::Result handOut(std::unique_ptr<PixelBuffer> buffer);

  const Configuration configuration_;

  mutable std::mutex mutex_;
  // The following fields are guarded by mutex_.
  std::vector<std::unique_ptr<PixelBuffer>> idle_;
  std::size_t inUse_ = 0;       // handed out and not yet returned
  std::size_t allocating_ = 0;  // slots reserved for buffers being allocated
};

}  // namespace qel::platform
