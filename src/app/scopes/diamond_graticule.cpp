#include "app/scopes/diamond_graticule.hpp"

namespace qel::app {

ScopeDrawing DiamondGraticule::draw(ScopeSize size, const TextMeasurer&) const {
  ScopeDrawing drawing;
  const double w = size.width;
  const double h = size.height;
  // d = +1 is the upper (green-blue) diamond, d = -1 the lower (green-red).
  for (const double d : {1.0, -1.0}) {
    drawing.polygon({{0.5 * w, 0.5 * h},
                     {0.9 * w, (0.5 - 0.2 * d) * h},
                     {0.5 * w, (0.5 - 0.4 * d) * h},
                     {0.1 * w, (0.5 - 0.2 * d) * h}},
                    ScopeStroke::plain(ScopeInk::of(ScopeColourRole::lineMid)));
    drawing.path({ScopeSubpath{{{0.3 * w, (0.5 - 0.1 * d) * h}, {0.7 * w, (0.5 - 0.3 * d) * h}}},
                  ScopeSubpath{{{0.7 * w, (0.5 - 0.1 * d) * h}, {0.3 * w, (0.5 - 0.3 * d) * h}}}},
                 ScopeStroke::plain(ScopeInk::of(ScopeColourRole::lineFaint)));
  }
  struct Letter {
    const char* text;
    double u;
    double v;
  };
  for (const Letter& letter : {Letter{"B", 1, 1}, Letter{"G", -1, 1}, Letter{"R", 1, -1}, Letter{"G", -1, -1}}) {
    const ScopePoint at{(0.5 + letter.u / 2.5) * w + 8 * letter.u, (0.5 - letter.v / 5) * h};
    drawing.text(letter.text, ScopeFontRole::label, ScopeInk::of(ScopeColourRole::labelGrey), at, ScopeAnchor::centre);
  }
  return drawing;
}

}  // namespace qel::app
