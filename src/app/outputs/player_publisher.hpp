// What the external outputs need of the object that owns the published
// state and the pipeline, and nothing more: the outputs publish their fields
// through it and, while the DeckLink control still lives with its owner,
// reach that through it too. Kept narrow so that the outputs
// never include the view model (and this folder stays below src/app's top
// level).
//
// Threads: the main loop; the published state aborts debug builds when it
// is reached from another thread.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/data/uuid.hpp"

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
  // Main loop: whether `attempt` is the connection the user is on.
  virtual bool isActiveConnectionAttempt(const std::optional<platform::Uuid>& attempt) const = 0;
  // The test signal takes the card over from the programme output.
  virtual void stopDeckLinkOutput() = 0;
  // The NDI playout of the current pipeline, made again when NDI starts.
  virtual void installNDIExternalPlayout() = 0;
};

}  // namespace qel::app
