// Where presented pictures go: the on-screen renderer as a presenter sees
// it. The presenter hands it the picture due on each display refresh and
// resets it when the pictures it holds belong to a stream that ended; the
// statistics read how many it put on screen.
//
// Threads: any; an implementation does its own locking. submit() never
// waits on a draw, so a presenter may call it inside its presentation gate.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/media/pixel_buffer.hpp"

namespace qel::media {

class PresentationTarget {
 public:
  virtual ~PresentationTarget() = default;

  virtual void submit(std::shared_ptr<platform::PixelBuffer> buffer) = 0;
  // Forgets the picture on hand (a new stream: keeping the statistics;
  // playback torn down: not).
  virtual void resetPresentation(bool keepingStatistics) = 0;
  virtual std::uint64_t presentedFrameTotal() const = 0;
};

}  // namespace qel::media
