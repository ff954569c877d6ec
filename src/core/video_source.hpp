// The interface every picture source implements.
#pragma once

#include <optional>

#include "core/captured_video_frame.hpp"
#include "core/media_source.hpp"
#include "core/video_source_info.hpp"

namespace qel::core {

class VideoSource : public virtual MediaSource {
 public:
  // The next captured picture; none when no new one is available yet.
  virtual std::optional<CapturedVideoFrame> nextFrame() = 0;
  // What the source currently knows about its signal.
  virtual VideoSourceInfo sourceInfo() const = 0;
};

}  // namespace qel::core
