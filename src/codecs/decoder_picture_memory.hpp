// Picture memory one playback session keeps across its decoders.
//
// The first touch of freshly allocated picture memory costs far more than
// rewriting memory already in use (for a 1080p picture about 10 ms against
// 0.15 ms), and a player that starts its stream over makes a new decoder,
// whose sessions would each start an empty pool. The decoders of one session
// draw their pictures from this instead, so a new decoder of the same format
// reuses the memory the one before it already touched.
//
// It keeps one pool, for the format of the newest request: size, pixel
// format (the pixel format fixes the bit depth and chroma layout) and the
// padding rows a decoder writing into the pictures needs. A request
// for another format replaces the pool; the old pool's idle pictures are
// freed at once and those still held are freed when dropped. release() ends
// the keeping for good: the idle pictures are freed and later requests get no
// pool, so a decoder still finishing after playback stopped falls back to a
// pool of its own that dies with it. The owner releases when playback stops.
//
// Pictures are made with only their row padding cleared: whoever draws from
// these pools writes every sample of a picture before handing it on.
//
// Thread note: any member may be called from any thread; the mutex guards
// the pool and the released flag and is never held while a pool is made or
// freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/media/four_char_code.hpp"

namespace qel::platform {
class PixelBufferPool;
}

namespace qel::codecs {

class DecoderPictureMemory {
 public:
  struct Format {
    platform::FourCharCode pixelFormat = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::size_t paddingRows = 0;  // see PixelBufferPool::Configuration
    bool operator==(const Format&) const = default;
  };

  // The playout buffer's 22 pictures, the decoder's reference pictures (its
  // luma lives in these pictures too; up to 16 for H.264) and a few in
  // flight to the screen.
  static constexpr std::size_t kDefaultMaximumPictures = 48;

  // `maximumPictures`: the bound of each pool, pictures in use and idle
  // together (at least 1).
  static std::shared_ptr<DecoderPictureMemory> create(std::size_t maximumPictures = kDefaultMaximumPictures);
  ~DecoderPictureMemory();
  DecoderPictureMemory(const DecoderPictureMemory&) = delete;
  DecoderPictureMemory& operator=(const DecoderPictureMemory&) = delete;

  // The pool for the format: the kept one when it matches, else a new one
  // that replaces it. Null once released, or when no pool can be made for
  // the format (unknown pixel format, bad size).
  std::shared_ptr<platform::PixelBufferPool> pool(const Format& format);

  // Frees the idle pictures and stops keeping any; see above.
  void release();

  bool isReleased() const;
  // The format of the kept pool; none before the first request or once
  // released.
  std::optional<Format> currentFormat() const;
  std::size_t maximumPictures() const { return maximumPictures_; }

  struct Token {};
  DecoderPictureMemory(Token, std::size_t maximumPictures);

 private:
  const std::size_t maximumPictures_;

  mutable std::mutex mutex_;
  // The following fields are guarded by mutex_.
  std::shared_ptr<platform::PixelBufferPool> pool_;
  bool released_ = false;
};

}  // namespace qel::codecs
