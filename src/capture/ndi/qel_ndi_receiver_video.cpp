/*
 * Turns runtime pictures into receiver frames: convert uses the supplied conversion if there is
 * one and the member converter otherwise, and repeatedPicture makes a frame that differs from the
 * last one only in its timestamp.
 */
#include "capture/ndi/qel_ndi_receiver_video.hpp"

#include <utility>

namespace qel::capture {

NDIReceiverVideo::NDIReceiverVideo(const platform::Clocks& clocks, NDIVideoConversion conversion)
    : converter_(clocks), conversion_(std::move(conversion)) {}

std::optional<NDIReceiverVideoFrame> NDIReceiverVideo::convert(const platform::NDIVideoFrameV2& frame) {
  return conversion_ ? conversion_(frame) : converter_.convertVideoFrame(frame);
}

void NDIReceiverVideo::releasePools() { converter_.releasePools(); }

NDIReceiverVideoFrame repeatedPicture(const NDIReceiverVideoFrame& last, platform::MediaTime timestamp) {
  NDIReceiverVideoFrame repeat = last;
  repeat.timestamp = timestamp;
  return repeat;
}

}  // namespace qel::capture
