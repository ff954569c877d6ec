#include "platform/media/pixel_buffer_pool.hpp"

#include <algorithm>
#include <utility>

namespace qel::platform {

std::expected<std::shared_ptr<PixelBufferPool>, PixelBufferError> PixelBufferPool::create(
    const Configuration& configuration) {
  if (configuration.maximumBufferCount == 0 || configuration.minimumBufferCount > configuration.maximumBufferCount) {
    return std::unexpected(PixelBufferError::invalidPoolSize);
  }
  // The first buffer is made at once: it proves the format, size and
  // alignment, and the first picture then needs no allocation. The rest of
  // the minimum follows, so a new geometry's first pictures allocate nothing.
  auto pool = std::make_shared<PixelBufferPool>(Token{}, configuration);
  const std::size_t upFront = std::max<std::size_t>(configuration.minimumBufferCount, 1);
  pool->idle_.reserve(upFront);
  for (std::size_t made = 0; made < upFront; ++made) {
    auto buffer = PixelBuffer::allocate(configuration.pixelFormat, configuration.width, configuration.height,
                                        configuration.rowAlignment, configuration.fill, configuration.paddingRows);
    if (!buffer) return std::unexpected(buffer.error());
    pool->idle_.push_back(std::move(*buffer));
  }
  return pool;
}

PixelBufferPool::PixelBufferPool(Token, const Configuration& configuration) : configuration_(configuration) {}

PixelBufferPool::~PixelBufferPool() = default;

PixelBuffer::Result PixelBufferPool::createPixelBuffer() {
  std::unique_ptr<PixelBuffer> buffer;
  {
    const std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      buffer = std::move(idle_.back());
      idle_.pop_back();
      ++inUse_;
    } else if (inUse_ + allocating_ < configuration_.maximumBufferCount) {
      ++allocating_;
    } else {
      return std::unexpected(PixelBufferError::poolExhausted);
    }
  }
  if (!buffer) {
    // Allocated outside the lock: zeroing a large picture takes a while and
    // must not hold up buffers coming back on other threads.
    auto made = PixelBuffer::allocate(configuration_.pixelFormat, configuration_.width, configuration_.height,
                                      configuration_.rowAlignment, configuration_.fill, configuration_.paddingRows);
    const std::lock_guard lock(mutex_);
    --allocating_;
    if (!made) return std::unexpected(made.error());
    ++inUse_;
    buffer = std::move(*made);
  }
  return handOut(std::move(buffer));
}

PixelBuffer::Result PixelBufferPool::handOut(std::unique_ptr<PixelBuffer> buffer) {
  return std::shared_ptr<PixelBuffer>(buffer.release(), ReturnToPool{weak_from_this()});
}

void PixelBufferPool::ReturnToPool::operator()(PixelBuffer* buffer) const {
  std::unique_ptr<PixelBuffer> owned(buffer);
  if (const auto owner = pool.lock()) owner->recycle(std::move(owned));
  // Otherwise the pool is gone and `owned` frees the buffer here.
}

void PixelBufferPool::recycle(std::unique_ptr<PixelBuffer> buffer) {
  // A reused picture must not carry the colour tags or source facts of the
  // picture it held before.
  buffer->attachments().removeAll();
  const std::lock_guard lock(mutex_);
  --inUse_;
  idle_.push_back(std::move(buffer));
}

void PixelBufferPool::flush() {
  std::vector<std::unique_ptr<PixelBuffer>> freed;
  {
    const std::lock_guard lock(mutex_);
    freed.swap(idle_);
  }
}

std::size_t PixelBufferPool::buffersInUse() const {
  const std::lock_guard lock(mutex_);
  return inUse_;
}

std::size_t PixelBufferPool::idleBufferCount() const {
  const std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace qel::platform
