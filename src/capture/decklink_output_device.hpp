// A running DeckLink output, as the player stops it. The card backend
// implements it; until a backend exists no device is ever created, and the
// player's field for it stays empty.
#pragma once

namespace qel::capture {

class DeckLinkOutputDevice {
 public:
  virtual ~DeckLinkOutputDevice() = default;

  // When running, stops scheduled playback and the card's audio output;
  // otherwise nothing. Safe to call more than once.
  virtual void stop() = 0;
};

}  // namespace qel::capture
