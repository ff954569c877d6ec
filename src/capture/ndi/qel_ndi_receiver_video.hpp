// The receive bridge's use of the picture conversion, gathered here so the
// receiver's loop does not depend on how a picture record is laid out: the
// record type, the conversion of a runtime frame into one, and the repeat of
// the last picture that keep-alive sends.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "capture/ndi/qel_ndi_video_frame.hpp"
#include "capture/ndi/qel_ndi_video_frame_converter.hpp"
#include "platform/media/media_time.hpp"
#include "platform/ndi/ndi_records.hpp"
#include "platform/runtime/clocks.hpp"

namespace qel::capture {

using NDIReceiverVideoFrame = QELNDIVideoFrame;

// Turns one runtime frame into a picture, or none when it is rejected or no
// buffer is to be had. Runs on the capture thread.
using NDIVideoConversion = std::function<std::optional<NDIReceiverVideoFrame>(const platform::NDIVideoFrameV2&)>;

// The conversion a receiver owns (with its buffer pools) and lets go of on
// disconnect.
class NDIReceiverVideo {
 public:
  // `conversion` empty: the picture converter, stamping untimed frames with
  // `clocks`.
  NDIReceiverVideo(const platform::Clocks& clocks, NDIVideoConversion conversion);
  std::optional<NDIReceiverVideoFrame> convert(const platform::NDIVideoFrameV2& frame);
  void releasePools();

 private:
  QELNDIVideoFrameConverter converter_;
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
