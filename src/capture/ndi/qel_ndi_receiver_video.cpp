#include "capture/ndi/qel_ndi_receiver_video.hpp"

#include <utility>

namespace qel::capture {

NDIReceiverVideo::NDIReceiverVideo(NDIVideoConversion conversion) : conversion_(std::move(conversion)) {}

std::optional<NDIReceiverVideoFrame> NDIReceiverVideo::convert(const platform::NDIVideoFrameV2& frame) {
  // Without a picture conversion every frame is dropped, as an unconvertible
  // one would be.
  if (!conversion_) return std::nullopt;
  return conversion_(frame);
}

void NDIReceiverVideo::releasePools() {}

NDIReceiverVideoFrame repeatedPicture(const NDIReceiverVideoFrame& last, platform::MediaTime timestamp) {
  NDIReceiverVideoFrame repeat = last;
  repeat.timestamp = timestamp;
  return repeat;
}

}  // namespace qel::capture
