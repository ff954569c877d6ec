// One captured picture as a source hands it to the sender's pipeline.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/media/media_time.hpp"
#include "platform/media/pixel_buffer_fwd.hpp"

namespace qel::core {

struct CapturedVideoFrame {
  std::shared_ptr<platform::PixelBuffer> pixelBuffer{};
  platform::MediaTime timestamp{};  // capture or media time
  std::uint64_t frameNumber = 0;    // running number given by the source

  // The timestamp in whole microseconds, truncated. A time that is not a
  // positive finite number, or too large for 64 bits, gives 0: the encoder
  // then treats the frame as untimed instead of wrapping.
  std::uint64_t timestampUs() const;
};

}  // namespace qel::core
