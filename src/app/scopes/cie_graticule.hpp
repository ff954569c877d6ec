// The CIE 1931 xy diagram around the CIE scope's trace: the colour field
// (once it has arrived), the spectral locus in spectral colours, the line of
// purples, the axes, wavelength labels, the gamut guides, the triangle of
// the stream's signalled primaries and the D65 white point.
//
// Triangle labels stand beyond each triangle's green corner, seen from the
// white point; when any would leave the canvas or overlap another label,
// they all give way to one legend in the bottom right corner.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/scopes/cie_colour_field.hpp"
#include "app/scopes/scope_drawing.hpp"
#include "color/scopes/video_scope_kind.hpp"

namespace qel::app {

struct CIEGraticule {
  struct Signalled {
    std::vector<ScopePoint> primaries;  // chromaticities, normally red, green, blue
    std::string label;                  // names the signalled primaries
    friend bool operator==(const Signalled&, const Signalled&) = default;
  };

  std::vector<color::VideoScopeGamut> guides;  // in drawing order
  std::optional<Signalled> signalled;
  ScopeRect plot;
  double displayScale = 1;
  // View state: the colour field once it has arrived. Not compared.
  CIEColourField::Image colourField;

  // D65 in the plot, as fractions of its width and height.
  static constexpr ScopePoint whitePointFraction{0.390875, 0.6344444444444444};

  std::optional<CIEColourField::Key> colourFieldKey() const {
    return CIEColourField::keyFor(plot.width, displayScale);
  }

  ScopeDrawing draw(ScopeSize canvas, const TextMeasurer& measurer) const;

  friend bool operator==(const CIEGraticule& a, const CIEGraticule& b) {
    return a.guides == b.guides && a.signalled == b.signalled && a.plot == b.plot &&
           a.displayScale == b.displayScale;
  }
};

// "709", "P3", "2020".
std::string_view cieGuideLabel(color::VideoScopeGamut gamut);

}  // namespace qel::app
