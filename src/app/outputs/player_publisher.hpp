// What the external outputs need of the object that owns the published
// state, the pipeline and the audio road, and nothing more: the outputs
// publish their fields through it, ask it which pipeline is current, read
// the programme's audio figures and the clock their playouts run on. Kept
// narrow so that the outputs never include the view model (and this folder
// stays below src/app's top level).
//
// Threads: the main loop, but for `programmeAudio`; the published state
// aborts debug builds when it is reached from another thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/data/uuid.hpp"

namespace qel::media {
class MediaPlaybackClock;
}

namespace qel::app {

struct PlayerPublishedState;

// The programme's audio as the DeckLink output needs it: the audio
// pipeline's identity, the configured channel count and the output delay.
struct PlayerProgrammeAudio {
  std::uint64_t generation = 0;
  std::optional<platform::Uuid> attempt;
  std::int64_t channels = 2;
  double outputDelayMs = 0;
};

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
  // Any thread: a copy taken under the audio state lock, which is let go
  // before this returns (the outputs never hold it).
  virtual PlayerProgrammeAudio programmeAudio() = 0;
  // Main loop: the clock the current pipeline's external playouts run on;
  // none between pipelines.
  virtual std::shared_ptr<media::MediaPlaybackClock> externalPlaybackClock() = 0;
};

}  // namespace qel::app
