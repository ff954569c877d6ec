// The DeckLink output's fields under the DeckLink output lock: the view
// model binds and releases the output; the audio road schedules the card's
// sound through it, taking the lock after its own audio state.
#pragma once

#include <memory>

#include "capture/decklink_output_format_state.hpp"

namespace qel::capture {
class DeckLinkOutputDevice;
}

namespace qel::app {

struct PlayerDeckLinkOutputState {
  std::shared_ptr<capture::DeckLinkOutputDevice> deckLinkOutput;            // 177
  bool deckLinkHDRForCallback = false;                                      // 178
  std::shared_ptr<capture::DeckLinkOutputFormatState> deckLinkVideoFormat;  // 179
};

}  // namespace qel::app
