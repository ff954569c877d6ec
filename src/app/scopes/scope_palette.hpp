// The colours and fonts every scope view shares, as plain values: the views
// map them to their toolkit's types once.
#pragma once

namespace qel::app {

struct ScopeColour {
  // sRGB components and opacity, each 0 to 1.
  double red = 0;
  double green = 0;
  double blue = 0;
  double opacity = 1;
  friend bool operator==(const ScopeColour&, const ScopeColour&) = default;
};

struct ScopeFont {
  enum class Weight { regular, medium };
  double pointSize = 0;
  Weight weight = Weight::regular;
  bool monospaced = false;
  friend bool operator==(const ScopeFont&, const ScopeFont&) = default;
};

struct ScopePalette {
  ScopeColour labelGrey;       // scale labels, secondary texts
  ScopeColour labelGreyLight;  // the title menu's label, readout texts
  ScopeColour lineFaint;       // graticule grid lines
  ScopeColour lineMid;         // the stronger graticule lines
  ScopeColour lineStrong;      // the emphasised graticule line
  ScopeFont labelFont;         // scale labels and unit texts
  ScopeFont textFont;          // placeholders, readouts, the readout's reset button
  ScopeFont titleFont;         // the title menu's label
};

// Made once, on first use; never changes.
const ScopePalette& scopePalette();

}  // namespace qel::app
