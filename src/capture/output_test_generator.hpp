// The output test signal on a DeckLink card, as the player stops it. The
// generator itself (patterns, tone, HDR metadata, card-clocked scheduling)
// arrives with the card backend.
#pragma once

namespace qel::capture {

class OutputTestGenerator {
 public:
  virtual ~OutputTestGenerator() = default;

  // Stops the test signal's output and clears its frame and failure
  // handlers. Safe to call more than once.
  virtual void stop() = 0;
};

}  // namespace qel::capture
