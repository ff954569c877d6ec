/*
 * Gives each timecode mode its title, the same text as on the wire.
 */
#include "capture/decklink/decklink_embedded_timecode_mode.hpp"

namespace qel::capture {

std::string_view title(DeckLinkEmbeddedTimecodeMode mode) { return platform::toWire(mode); }

}  // namespace qel::capture
