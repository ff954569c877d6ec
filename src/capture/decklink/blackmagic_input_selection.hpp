// The DeckLink capture source's stored choice of its input card: any card,
// one card by its device identifier, or none until the user chooses again.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace qel::capture {

struct BlackmagicInputSelection {
  enum class Kind : std::uint8_t { automatic, device, needsSelection };

  Kind kind = Kind::automatic;
  std::string deviceIdentifier;  // only for `device`

  static BlackmagicInputSelection automatic() { return {}; }
  static BlackmagicInputSelection device(std::string identifier) { return {Kind::device, std::move(identifier)}; }
  static BlackmagicInputSelection needsSelection() { return {Kind::needsSelection, {}}; }

  friend bool operator==(const BlackmagicInputSelection&, const BlackmagicInputSelection&) = default;
};

}  // namespace qel::capture
