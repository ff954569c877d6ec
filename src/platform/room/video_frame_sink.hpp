// Receives the pictures of a remote video track (a participant's camera
// tile, a screen share). Called on the room's strand, one frame at a time.
#pragma once

#include <memory>

#include "platform/media/pixel_buffer_fwd.hpp"

namespace qel::platform::room {

class VideoFrameSink {
 public:
  virtual ~VideoFrameSink() = default;
  virtual void onVideoFrame(const std::shared_ptr<PixelBuffer>& frame) = 0;
};

}  // namespace qel::platform::room
