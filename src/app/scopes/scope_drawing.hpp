// A small display list for the scope graticules, free of any toolkit: the
// drawings are made as plain values (so that every placement rule can be
// checked exactly) and replayed by the widgets with their painter.
//
// Coordinates are points of the canvas, origin at the top left, y growing
// downwards. Texts are placed through a TextMeasurer, the one place where the
// toolkit's fonts come in: the widgets measure with the real fonts, tests with
// a fixed advance.
//
// Plain values; no threads of their own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/scopes/scope_palette.hpp"
#include "color/scopes/scope_point.hpp"

namespace qel::platform {
class Rgba8Image;
}

namespace qel::app {

using color::ScopePoint;
using color::ScopeSize;

struct ScopeRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double left() const { return x; }
  double top() const { return y; }
  double right() const { return x + width; }
  double bottom() const { return y + height; }
  ScopeRect insetBy(double d) const { return {x + d, y + d, width - 2 * d, height - 2 * d}; }
  // Both open: rectangles that only share an edge do not intersect.
  bool intersects(const ScopeRect& other) const;
  bool contains(const ScopeRect& other) const;
  friend bool operator==(const ScopeRect&, const ScopeRect&) = default;
};

// The palette's colours and fonts by their role, resolved when drawn.
enum class ScopeColourRole { labelGrey, labelGreyLight, lineFaint, lineMid, lineStrong };
enum class ScopeFontRole { label, text, title };

// A palette role or an explicit sRGB colour, times an extra opacity.
struct ScopeInk {
  std::optional<ScopeColourRole> role;
  ScopeColour colour;  // used when there is no role
  double opacity = 1;

  static ScopeInk of(ScopeColourRole role, double opacity = 1) { return {role, {}, opacity}; }
  static ScopeInk of(ScopeColour colour) { return {std::nullopt, colour, 1}; }
  static ScopeInk srgb(double red, double green, double blue, double opacity = 1) {
    return {std::nullopt, {red, green, blue, 1}, opacity};
  }
  static ScopeInk white(double opacity) { return srgb(1, 1, 1, opacity); }
  ScopeColour resolved(const ScopePalette& palette) const;
  friend bool operator==(const ScopeInk&, const ScopeInk&) = default;
};

ScopeColour colourOf(ScopeColourRole role, const ScopePalette& palette);
const ScopeFont& fontOf(ScopeFontRole role, const ScopePalette& palette);

struct ScopeStroke {
  enum class Cap { butt, round };
  ScopeInk ink;
  double width = 1;
  Cap cap = Cap::butt;
  double miterLimit = 10;     // joins are always miter joins
  std::vector<double> dash;   // on, off, ... lengths; empty: solid
  double dashPhase = 0;

  // The graticules' plain 1 pt stroke.
  static ScopeStroke plain(ScopeInk ink) {
    ScopeStroke stroke;
    stroke.ink = std::move(ink);
    return stroke;
  }
  friend bool operator==(const ScopeStroke&, const ScopeStroke&) = default;
};

// One run of connected points; a line is a run of two.
struct ScopeSubpath {
  std::vector<ScopePoint> points;
  bool closed = false;
  friend bool operator==(const ScopeSubpath&, const ScopeSubpath&) = default;
};

// Lines, polylines and polygons, stroked together in one go (where they
// overlap, a translucent ink is laid once).
struct ScopeStrokedPath {
  std::vector<ScopeSubpath> subpaths;
  ScopeStroke stroke;
  friend bool operator==(const ScopeStrokedPath&, const ScopeStrokedPath&) = default;
};

// A closed area, filled with the non-zero winding rule.
struct ScopeFilledPath {
  std::vector<ScopePoint> points;
  ScopeInk ink;
  friend bool operator==(const ScopeFilledPath&, const ScopeFilledPath&) = default;
};

struct ScopeStrokedEllipse {
  ScopeRect bounds;
  ScopeStroke stroke;
  friend bool operator==(const ScopeStrokedEllipse&, const ScopeStrokedEllipse&) = default;
};

struct ScopeStrokedRect {
  ScopeRect rect;
  ScopeStroke stroke;
  friend bool operator==(const ScopeStrokedRect&, const ScopeStrokedRect&) = default;
};

// A straight line whose colour runs from `fromColour` at `from` to
// `toColour` at `to`.
struct ScopeGradientLine {
  ScopePoint from;
  ScopePoint to;
  ScopeColour fromColour;
  ScopeColour toColour;
  double width = 1;
  friend bool operator==(const ScopeGradientLine&, const ScopeGradientLine&) = default;
};

// Which point of a text's frame the anchor is: its corners, the middles of
// its edges, or its centre.
enum class ScopeAnchor {
  topLeading,
  top,
  topTrailing,
  leading,
  centre,
  trailing,
  bottomLeading,
  bottom,
  bottomTrailing,
};

struct ScopeText {
  std::string text;
  ScopeFontRole font = ScopeFontRole::label;
  ScopeInk ink;
  ScopePoint anchor;
  ScopeAnchor corner = ScopeAnchor::topLeading;
  friend bool operator==(const ScopeText&, const ScopeText&) = default;
};

// A picture stretched into `rect`, smoothly.
struct ScopeImage {
  std::shared_ptr<const platform::Rgba8Image> image;
  ScopeRect rect;
  friend bool operator==(const ScopeImage&, const ScopeImage&) = default;
};

using ScopeDrawingItem = std::variant<ScopeStrokedPath, ScopeFilledPath, ScopeStrokedEllipse, ScopeStrokedRect,
                                      ScopeGradientLine, ScopeText, ScopeImage>;

// The size of one line of text in a font role, in points.
class TextMeasurer {
 public:
  virtual ~TextMeasurer() = default;
  virtual ScopeSize size(std::string_view text, ScopeFontRole font) const = 0;
};

// The frame a text of `size` takes when its `corner` sits at `anchor`.
ScopeRect frameAt(ScopePoint anchor, ScopeAnchor corner, ScopeSize size);

// The items in drawing order.
struct ScopeDrawing {
  std::vector<ScopeDrawingItem> items;

  void line(ScopePoint from, ScopePoint to, ScopeStroke stroke);
  void path(std::vector<ScopeSubpath> subpaths, ScopeStroke stroke);
  void polygon(std::vector<ScopePoint> points, ScopeStroke stroke);
  void fill(std::vector<ScopePoint> points, ScopeInk ink);
  void ellipse(ScopeRect bounds, ScopeStroke stroke);
  void rect(ScopeRect rect, ScopeStroke stroke);
  void gradientLine(ScopeGradientLine line);
  void text(std::string text, ScopeFontRole font, ScopeInk ink, ScopePoint anchor, ScopeAnchor corner);
  void image(std::shared_ptr<const platform::Rgba8Image> image, ScopeRect rect);

  // Items of one kind, in order.
  template <class T>
  std::vector<const T*> all() const {
    std::vector<const T*> found;
    for (const ScopeDrawingItem& item : items) {
      if (const T* typed = std::get_if<T>(&item)) found.push_back(typed);
    }
    return found;
  }
  friend bool operator==(const ScopeDrawing&, const ScopeDrawing&) = default;
};

}  // namespace qel::app
