// The DeckLink output's fields under the DeckLink output lock, a member of
// PlayerOutputs: the outputs bind and release the card and schedule its
// pictures; the audio road hands the card's sound to it with no audio state
// lock held.
#pragma once

#include <memory>

#include "app/outputs/player_deck_link_sound.hpp"
#include "capture/decklink_output_format_state.hpp"

namespace qel::capture {
class DeckLinkOutputDevice;
}

namespace qel::app {

struct PlayerDeckLinkOutputState {
  std::shared_ptr<capture::DeckLinkOutputDevice> deckLinkOutput;            // 177
  bool deckLinkHDRForCallback = false;                                      // 178
  std::shared_ptr<capture::DeckLinkOutputFormatState> deckLinkVideoFormat;  // 179
  PlayerDeckLinkSound sound;
};

}  // namespace qel::app
