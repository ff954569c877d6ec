// What the external outputs need of the object that owns the published
// state, and nothing more: the outputs publish their fields through it and,
// while a part of the DeckLink control still lives with its owner, ask it to
// stop the card. Kept narrow so that the outputs never include the view
// model (and this folder stays below src/app's top level).
//
// Threads: the main loop only; the published state aborts debug builds when
// it is reached from another thread.
#pragma once

namespace qel::app {

struct PlayerPublishedState;

class PlayerPublisher {
 public:
  virtual ~PlayerPublisher() = default;

  virtual PlayerPublishedState& published() = 0;
  // The test signal takes the card over from the programme output.
  virtual void stopDeckLinkOutput() = 0;
};

}  // namespace qel::app
