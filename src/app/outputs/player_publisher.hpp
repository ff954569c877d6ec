// What the external outputs need of the object that owns the published
// state and the pipeline, and nothing more: the outputs publish their fields
// through it and, while the LUT and the DeckLink control still live with
// their owner, reach those through it too. Kept narrow so that the outputs
// never include the view model (and this folder stays below src/app's top
// level).
//
// Threads: the main loop, except where a method says otherwise; the
// published state aborts debug builds when it is reached from another
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "app/outputs/output_grade.hpp"
#include "platform/data/uuid.hpp"

namespace qel::platform {
class PixelBuffer;
}

namespace qel::app {

struct PlayerPublishedState;

class PlayerPublisher {
 public:
  virtual ~PlayerPublisher() = default;

  virtual PlayerPublishedState& published() = 0;
  // Whether (generation, attempt) is the pipeline of the connection the user
  // is on; a main-loop hop checks it before it publishes.
  virtual bool isCurrentPipelineOfActiveConnection(std::uint64_t generation,
                                                   const std::optional<platform::Uuid>& attempt) = 0;
  // The test signal takes the card over from the programme output.
  virtual void stopDeckLinkOutput() = 0;
  // The NDI playout of the current pipeline, made again when NDI starts.
  virtual void installNDIExternalPlayout() = 0;
  // Any thread (the output paths' queues): the LUT step.
  virtual std::optional<OutputGrade> gradeFrameForOutput(const std::shared_ptr<platform::PixelBuffer>& buffer,
                                                         bool dropOnFailure, std::uint64_t generation,
                                                         const std::optional<platform::Uuid>& attempt) = 0;
};

}  // namespace qel::app
