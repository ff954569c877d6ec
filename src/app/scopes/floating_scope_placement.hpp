// Where a floating scope tile sits: its frame as fractions of the area it
// floats in, and how the tile maps those fractions onto that area.
//
// Stored as text: "bounds:" when `relativeToBounds`, then x, y, width and
// height with four digits after a point, joined with ",". The text is the
// same whatever the process's locale, so a store written under one locale
// reads back under another.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel::app {

struct FloatingScopePlacement {
  struct Fraction {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const Fraction&, const Fraction&) = default;
  };

  Fraction fraction;
  bool relativeToBounds = false;

  friend bool operator==(const FloatingScopePlacement&, const FloatingScopePlacement&) = default;
};

// "0.1250,0.5000,0.3000,0.2000", or the same after "bounds:".
std::string placementText(const FloatingScopePlacement& placement);

// Pieces that are not whole numbers are skipped; exactly four finite numbers
// from 0 to 3 must remain, anything else reads as no placement.
std::optional<FloatingScopePlacement> parsePlacementText(std::string_view text);

}  // namespace qel::app
