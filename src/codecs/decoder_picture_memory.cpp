#include "codecs/decoder_picture_memory.hpp"

#include <algorithm>
#include <utility>

#include "platform/media/pixel_buffer_pool.hpp"

namespace qel::codecs {
namespace {

DecoderPictureMemory::Format formatOf(const platform::PixelBufferPool& pool) {
  const auto& configuration = pool.configuration();
  return {configuration.pixelFormat, configuration.width, configuration.height, configuration.paddingRows};
}

}  // namespace

std::shared_ptr<DecoderPictureMemory> DecoderPictureMemory::create(std::size_t maximumPictures) {
  return std::make_shared<DecoderPictureMemory>(Token{}, std::max<std::size_t>(maximumPictures, 1));
}

DecoderPictureMemory::DecoderPictureMemory(Token, std::size_t maximumPictures) : maximumPictures_(maximumPictures) {}

DecoderPictureMemory::~DecoderPictureMemory() = default;

std::shared_ptr<platform::PixelBufferPool> DecoderPictureMemory::pool(const Format& format) {
  {
    const std::lock_guard lock(mutex_);
    if (released_) return nullptr;
    if (pool_ && formatOf(*pool_) == format) return pool_;
  }
  // Made outside the lock: a pool starts with one picture allocated. Two
  // threads asking for a new format at once each make one; the last stored
  // wins and the other is still a working pool for its caller.
  auto made = platform::PixelBufferPool::create({.pixelFormat = format.pixelFormat,
                                                 .width = format.width,
                                                 .height = format.height,
                                                 .maximumBufferCount = maximumPictures_,
                                                 .fill = platform::PixelBufferFill::rowPaddingOnly,
                                                 .paddingRows = format.paddingRows});
  if (!made) return nullptr;
  std::shared_ptr<platform::PixelBufferPool> replaced;
  const std::lock_guard lock(mutex_);
  if (released_) return *made;  // released meanwhile: the caller's alone
  replaced = std::exchange(pool_, *made);
  return pool_;
  // `replaced` (declared before the guard) is freed after unlocking.
}

void DecoderPictureMemory::release() {
  std::shared_ptr<platform::PixelBufferPool> freed;
  {
    const std::lock_guard lock(mutex_);
    released_ = true;
    freed = std::move(pool_);
  }
  // The pool's idle pictures go with it; pictures still held are freed when
  // dropped (they find no pool to return to).
}

bool DecoderPictureMemory::isReleased() const {
  const std::lock_guard lock(mutex_);
  return released_;
}

std::optional<DecoderPictureMemory::Format> DecoderPictureMemory::currentFormat() const {
  const std::lock_guard lock(mutex_);
  if (!pool_) return std::nullopt;
  return formatOf(*pool_);
}

}  // namespace qel::codecs
