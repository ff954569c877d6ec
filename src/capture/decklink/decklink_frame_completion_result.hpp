// How the card finished with a scheduled frame: the card API's completion
// codes.
#pragma once

#include <cstdint>
#include <optional>

namespace qel::capture {

enum class DeckLinkFrameCompletionResult : std::uint32_t { completed = 0, displayedLate = 1, dropped = 2, flushed = 3 };

// None for any code the API does not define.
constexpr std::optional<DeckLinkFrameCompletionResult> deckLinkFrameCompletionResultFromRaw(std::uint32_t raw) {
  if (raw > 3) return std::nullopt;
  return static_cast<DeckLinkFrameCompletionResult>(raw);
}

}  // namespace qel::capture
