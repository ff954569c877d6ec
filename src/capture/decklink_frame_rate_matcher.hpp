// Picks, among a card's display modes, the one a source format should go out
// in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "capture/decklink/decklink_video_format.hpp"

namespace qel::capture {

struct DeckLinkFrameRateMatcher {
  // The index into `modes` of the best mode for `source` that `isSupported`
  // accepts, or none. Only modes of the source's size with a positive rate
  // compete; they rank by exact rate first, then by rate distance, then by
  // scan type, and equal ranks keep the card's listing order. `isSupported`
  // is asked at most once per candidate, best first, and not after it said
  // yes.
  static std::optional<std::int64_t> bestModeIndex(std::span<const DeckLinkVideoFormat> modes,
                                                   const DeckLinkVideoFormat& source,
                                                   const std::function<bool(std::int64_t)>& isSupported);
};

}  // namespace qel::capture
