// The DeckLink capture source's stored choice of its input card: any card,
// one card by its device identifier, or none until the user chooses again.
//
// Stored as JSON in the form settings have always used: an object with the
// case's name as its one key, whose value is an object, empty except for
// `device`, which holds the identifier under "_0".
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/data/json.hpp"

namespace qel::capture {

struct BlackmagicInputSelection {
  enum class Kind : std::uint8_t { automatic, device, needsSelection };

  Kind kind = Kind::automatic;
  std::string deviceIdentifier;  // only for `device`

  static BlackmagicInputSelection automatic() { return {}; }
  static BlackmagicInputSelection device(std::string identifier) { return {Kind::device, std::move(identifier)}; }
  static BlackmagicInputSelection needsSelection() { return {Kind::needsSelection, {}}; }

  platform::Json toJson() const;
  // Keys other than the three case names are ignored; anything but exactly
  // one of them is refused as a type mismatch.
  static platform::JsonResult<BlackmagicInputSelection> fromJson(const platform::Json& json);

  friend bool operator==(const BlackmagicInputSelection&, const BlackmagicInputSelection&) = default;
};

}  // namespace qel::capture
