// The interface every picture source implements.
#pragma once

#include <optional>

#include "core/captured_video_frame.hpp"
#include "core/media_source.hpp"
#include "core/video_source_info.hpp"

namespace qel::core {

class VideoSource : public virtual MediaSource {
 public:
  // The next captured picture; none when no new one is ready. Safe on a
  // stopped source; some sources wait briefly inside it.
  virtual std::optional<CapturedVideoFrame> captureFrame() = 0;
  // What the source knows about its video; none while it does not know yet.
  virtual std::optional<VideoSourceInfo> sourceInfo() const = 0;
  // True for a source whose pictures are a programme rather than a live
  // view (drawn or read on demand, not caught as they pass): every one of
  // them is meant to be seen, so the pipeline holds capture and encoding
  // back while the encoder or the sender is busy instead of dropping
  // pictures. Such a source also sets its own pace: the pipeline asks for
  // the next picture as soon as there is room for it, and the source hands
  // it out when it is due (at once, for a programme sent as fast as the
  // encoder allows). A live source keeps the newest picture and drops the
  // rest, and the pipeline takes its pictures at the frame rate.
  virtual bool keepsEveryPicture() const { return false; }
};

}  // namespace qel::core
