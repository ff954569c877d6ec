/*
 * Builds a list of drawing items as plain values and answers the geometry, colour and text-frame
 * questions that go with them. Each drawing method appends one item, so call order is paint order:
 * what must lie underneath has to be added first. Nothing is painted or resolved here; strokes and
 * inks keep their palette roles until ScopeInk::resolved is given a palette.
 */
#include "app/scopes/scope_drawing.hpp"

#include <utility>

namespace qel::app {

bool ScopeRect::intersects(const ScopeRect& other) const {
  // An empty rectangle meets nothing. The comparisons below would not ensure that: zero width at x
  // 5 against a span of 0 to 10 passes both, as 5 < 10 and 0 < 5.
  if (width <= 0 || height <= 0 || other.width <= 0 || other.height <= 0) return false;
  return left() < other.right() && other.left() < right() && top() < other.bottom() && other.top() < bottom();
}

// Shared edges count as inside, so a rectangle contains itself, unlike the open comparison in
// intersects.
bool ScopeRect::contains(const ScopeRect& other) const {
  return other.left() >= left() && other.right() <= right() && other.top() >= top() && other.bottom() <= bottom();
}

ScopeColour colourOf(ScopeColourRole role, const ScopePalette& palette) {
  switch (role) {
    case ScopeColourRole::labelGrey: return palette.labelGrey;
    case ScopeColourRole::labelGreyLight: return palette.labelGreyLight;
    case ScopeColourRole::lineFaint: return palette.lineFaint;
    case ScopeColourRole::lineMid: return palette.lineMid;
    case ScopeColourRole::lineStrong: return palette.lineStrong;
  }
  // Reached only by a value that is no enumerator; with no default case above, a compiler can
  // still warn when a new role is left out.
  return palette.labelGrey;
}

// The result refers into `palette`, which must outlive it.
const ScopeFont& fontOf(ScopeFontRole role, const ScopePalette& palette) {
  switch (role) {
    case ScopeFontRole::label: return palette.labelFont;
    case ScopeFontRole::text: return palette.textFont;
    case ScopeFontRole::title: return palette.titleFont;
  }
  return palette.labelFont;
}

ScopeColour ScopeInk::resolved(const ScopePalette& palette) const {
  // A role wins over the explicit colour. `base` is a copy, so scaling its opacity leaves the
  // palette alone: lineMid's 0.32 under an ink opacity of 0.5 gives 0.16.
  ScopeColour base = role ? colourOf(*role, palette) : colour;
  base.opacity *= opacity;
  return base;
}

ScopeRect frameAt(ScopePoint anchor, ScopeAnchor corner, ScopeSize size) {
  // Fractions of the frame's width and height that lie before the anchor.
  double fx = 0;
  double fy = 0;
  switch (corner) {
    case ScopeAnchor::topLeading: break;
    case ScopeAnchor::top: fx = 0.5; break;
    case ScopeAnchor::topTrailing: fx = 1; break;
    case ScopeAnchor::leading: fy = 0.5; break;
    case ScopeAnchor::centre: fx = 0.5, fy = 0.5; break;
    case ScopeAnchor::trailing: fx = 1, fy = 0.5; break;
    case ScopeAnchor::bottomLeading: fy = 1; break;
    case ScopeAnchor::bottom: fx = 0.5, fy = 1; break;
    case ScopeAnchor::bottomTrailing: fx = 1, fy = 1; break;
  }
  // The anchor moves back by those fractions to the top left. A 40 by 10 text with its trailing
  // point at (100, 50) has fx 1 and fy 0.5, so its frame starts at (60, 45).
  return {anchor.x - fx * size.width, anchor.y - fy * size.height, size.width, size.height};
}

void ScopeDrawing::line(ScopePoint from, ScopePoint to, ScopeStroke stroke) {
  path({ScopeSubpath{{from, to}, false}}, std::move(stroke));
}

void ScopeDrawing::path(std::vector<ScopeSubpath> subpaths, ScopeStroke stroke) {
  items.emplace_back(ScopeStrokedPath{std::move(subpaths), std::move(stroke)});
}

void ScopeDrawing::polygon(std::vector<ScopePoint> points, ScopeStroke stroke) {
  // Being closed, the run returns to its first point by itself; callers need not repeat that point
  // at the end.
  path({ScopeSubpath{std::move(points), true}}, std::move(stroke));
}

void ScopeDrawing::fill(std::vector<ScopePoint> points, ScopeInk ink) {
  items.emplace_back(ScopeFilledPath{std::move(points), std::move(ink)});
}

void ScopeDrawing::ellipse(ScopeRect bounds, ScopeStroke stroke) {
  items.emplace_back(ScopeStrokedEllipse{bounds, std::move(stroke)});
}

void ScopeDrawing::rect(ScopeRect rect, ScopeStroke stroke) {
  items.emplace_back(ScopeStrokedRect{rect, std::move(stroke)});
}

void ScopeDrawing::gradientLine(ScopeGradientLine line) { items.emplace_back(line); }

void ScopeDrawing::text(std::string text, ScopeFontRole font, ScopeInk ink, ScopePoint anchor, ScopeAnchor corner) {
  items.emplace_back(ScopeText{std::move(text), font, std::move(ink), anchor, corner});
}

void ScopeDrawing::image(std::shared_ptr<const platform::Rgba8Image> image, ScopeRect rect) {
  // The item shares ownership, so the pixels live at least as long as the drawing or a copy of it.
  items.emplace_back(ScopeImage{std::move(image), rect});
}

}  // namespace qel::app
