// The receive bridge's use of the picture conversion, gathered here so the
// receiver's loop does not depend on how a picture record is laid out: the
// record type, the conversion of a runtime frame into one, and the repeat of
// the last picture that keep-alive sends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/media/media_time.hpp"
#include "platform/ndi/ndi_records.hpp"

namespace qel::platform {
class PixelBuffer;
}

namespace qel::capture {

// A converted NDI picture as the receiver hands it on. Placeholder until the
// picture conversion provides its own record; the fields are the ones the
// receiver and the capture source read.
struct NDIReceivedPicture {
  bool alphaDiscarded = false;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t frameRateN = 0;
  std::int32_t frameRateD = 0;
  std::int32_t ndiPixelFormat = 0;
  std::int32_t bitDepth = 8;
  std::int32_t storageBitDepth = 8;
  std::shared_ptr<platform::PixelBuffer> pixelBuffer;
  std::optional<std::string> metadata;
  std::optional<std::string> timecode;
  platform::MediaTime timestamp;
};

using NDIReceiverVideoFrame = NDIReceivedPicture;

// Turns one runtime frame into a picture, or none when it is rejected or no
// buffer is to be had. Runs on the capture thread.
using NDIVideoConversion = std::function<std::optional<NDIReceiverVideoFrame>(const platform::NDIVideoFrameV2&)>;

// The conversion a receiver owns (with its buffer pools) and lets go of on
// disconnect.
class NDIReceiverVideo {
 public:
  // `conversion` empty: the receiver's own.
  explicit NDIReceiverVideo(NDIVideoConversion conversion = {});
  std::optional<NDIReceiverVideoFrame> convert(const platform::NDIVideoFrameV2& frame);
  void releasePools();

 private:
  NDIVideoConversion conversion_;
};

// The rate fraction and time keep-alive reads of the last picture.
inline std::int32_t frameRateNumerator(const NDIReceiverVideoFrame& frame) { return frame.frameRateN; }
inline std::int32_t frameRateDenominator(const NDIReceiverVideoFrame& frame) { return frame.frameRateD; }
inline platform::MediaTime frameTimestamp(const NDIReceiverVideoFrame& frame) { return frame.timestamp; }

// `last` again, with the same pixel buffer (one more reference) and
// everything else, stamped `timestamp`.
NDIReceiverVideoFrame repeatedPicture(const NDIReceiverVideoFrame& last, platform::MediaTime timestamp);

}  // namespace qel::capture
