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
  // pictures. A live source keeps the newest picture and drops the rest.
  virtual bool keepsEveryPicture() const { return false; }
};

}  // namespace qel::core
