// The DeckLink input's frame conversions. The sending pipeline wants Y'CbCr:
// RGB frames ('r210', 'R12B', 32-bit ARGB, 'BGRA') become bi-planar 4:4:4
// through the GPU converter (BT.709, or BT.2020 for inputs that declare it),
// or through the CPU BT.601 path for inputs that declare Rec.601; a second,
// optional path asks the card API's own converter for 8-bit 'BGRA'. Either
// result is wrapped as a converted QELVideoFrame that keeps the captured
// frame's time, metadata, colour and timecode.
//
// Every failure answers none (after at most a rate-limited log line): the
// input bridge then tries its next path and, last, delivers the frame as it
// came.
//
// Threads: the conversions run on the card's capture thread, one frame at a
// time; close() runs on the bridge's control queue once the capture
// callback is gone. Nothing here locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "capture/decklink/qel_video_frame.hpp"
#include "platform/decklink/input_port.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_pool.hpp"

namespace qel::capture {

class QELGpuConverter;

class QELDeckLinkInputConversion {
 public:
  // Where the GPU converter comes from on each frame; none stands for a
  // machine without one.
  using GpuConverterSource = std::function<QELGpuConverter*()>;

  // Buffers a pool keeps ready; steady capture then allocates none.
  static constexpr std::size_t kPoolMinimumBufferCount = 4;
  static constexpr std::size_t kPoolMaximumBufferCount = 16;

  // `videoConverter`: the card API's converter, when it could be created.
  // `gpuConverter`: the shared converter when not given.
  explicit QELDeckLinkInputConversion(std::shared_ptr<platform::decklink::VideoConversion> videoConverter = nullptr,
                                      GpuConverterSource gpuConverter = {});

  // A converted frame in bi-planar Y'CbCr 4:4:4, or none.
  std::shared_ptr<QELVideoFrame> convertRGBFrameToYUV444(
      const std::shared_ptr<platform::decklink::VideoInputFrame>& frame);
  // The frame in 'BGRA' through the API's converter (a 'BGRA' frame as it
  // is), or none.
  std::shared_ptr<QELVideoFrame> convertFrameToTargetFormat(
      const std::shared_ptr<platform::decklink::VideoInputFrame>& frame);
  // A buffer from the conversion pool, which is made again whenever the
  // size or format changes; none when no pool or buffer could be had.
  std::shared_ptr<platform::PixelBuffer> newConversionBuffer(std::int64_t width, std::int64_t height,
                                                             platform::FourCharCode format);
  // Capture closed: releases the pool.
  void close();

  struct PoolKey {
    std::int64_t width = 0;
    std::int64_t height = 0;
    platform::FourCharCode format = 0;
    bool operator==(const PoolKey&) const = default;
  };
  std::optional<PoolKey> poolKey() const;

 private:
  std::shared_ptr<platform::PixelBuffer> convertWithRec601(const platform::PixelBuffer& source);

  std::shared_ptr<platform::decklink::VideoConversion> videoConverter_;
  GpuConverterSource gpuConverter_;
  std::shared_ptr<platform::PixelBufferPool> pool_;
  PoolKey poolKey_;
};

}  // namespace qel::capture
