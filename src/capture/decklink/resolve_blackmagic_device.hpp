// Which card the DeckLink capture source opens when it starts without one:
// the user's stored selection applied to a fresh list of input-capable cards,
// in discovery order.
#pragma once

#include <expected>
#include <optional>
#include <ranges>
#include <string>

#include "capture/decklink/blackmagic_error.hpp"
#include "capture/decklink/blackmagic_input_selection.hpp"

namespace qel::capture {

// `identifier(candidate)` yields an optional text. A `device` selection asks
// the candidates in order and stops at the first exact (case-sensitive)
// match, so each candidate is asked at most once and none after the match;
// the other selections ask nobody. Failures: `needsSelection` gives
// selectionRequired whatever the list holds; `automatic` over an empty list
// noDeviceFound; `device` without a match (also over an empty list)
// selectedInputUnavailable.
template <std::ranges::input_range Candidates, class IdentifierOf>
std::expected<std::ranges::range_value_t<Candidates>, BlackmagicError> resolveBlackmagicDevice(
    Candidates&& candidates, IdentifierOf&& identifier, const BlackmagicInputSelection& selection) {
  using Kind = BlackmagicInputSelection::Kind;
  switch (selection.kind) {
    case Kind::needsSelection:
      return std::unexpected(BlackmagicError::of(BlackmagicError::Kind::selectionRequired));
    case Kind::automatic: {
      auto first = std::ranges::begin(candidates);
      if (first == std::ranges::end(candidates)) {
        return std::unexpected(BlackmagicError::of(BlackmagicError::Kind::noDeviceFound));
      }
      return *first;
    }
    case Kind::device:
      for (auto&& candidate : candidates) {
        const std::optional<std::string> id = identifier(candidate);
        if (id && *id == selection.deviceIdentifier) return candidate;
      }
      break;
  }
  return std::unexpected(BlackmagicError::of(BlackmagicError::Kind::selectedInputUnavailable));
}

}  // namespace qel::capture
