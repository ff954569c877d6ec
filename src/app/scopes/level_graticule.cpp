/*
 * Draws the horizontal scale behind a level scope. draw takes its area from plotRect, places a
 * line for each mark of the axis inside it and adds a label where there is room. With the parade
 * flag set it goes on to divide the same area into three lettered columns.
 */
#include "app/scopes/level_graticule.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "app/scopes/scope_marks.hpp"
#include "color/scopes/video_scope_geometry.hpp"

namespace qel::app {

namespace {

constexpr double kLabelMargin = 30;
constexpr double kVerticalMargin = 6;
// A label closer than this below the last one drawn would overlap it.
constexpr double kLabelSpacing = 11;

struct ParadeChannel {
  const char* letter;
  ScopeInk ink;
};

const std::array<ParadeChannel, 3>& paradeChannels() {
  static const std::array<ParadeChannel, 3> channels{{
      {"R", ScopeInk::srgb(0.85, 0.5, 0.5, 0.8)},
      {"G", ScopeInk::srgb(0.5, 0.8, 0.55, 0.8)},
      {"B", ScopeInk::srgb(0.55, 0.65, 0.95, 0.8)},
  }};
  return channels;
}

}  // namespace

ScopeRect LevelGraticule::plotRect(ScopeSize size) {
  // A 330 × 112 canvas gives a plot at 30, 6 that is 300 wide and 100 high. There is no margin on
  // the right, so the plot ends at the canvas edge; on a tiny canvas the floor of 1 wins and the
  // plot can reach past it.
  return {kLabelMargin, kVerticalMargin, std::max(size.width - kLabelMargin, 1.0),
          std::max(size.height - 2 * kVerticalMargin, 1.0)};
}

ScopeDrawing LevelGraticule::draw(ScopeSize size, const TextMeasurer&) const {
  ScopeDrawing drawing;
  const ScopeRect plot = plotRect(size);
  // A skipped label leaves the reference where the last drawn one was.
  std::optional<double> lastLabelY;
  for (const color::ScopeMark& mark : sortedMarks(axis, MarkOrder::highestFirst)) {
    const double y = plot.top() + color::VideoScopeGeometry::waveformY(mark.code, plot.height, axis.maximumCode);
    drawing.line({plot.left(), y}, {plot.right(), y}, ScopeStroke::plain(ScopeInk::of(markRole(axis, mark.code))));
    // The line is already drawn, so only the label is dropped. The test relies on marks coming
    // from the top down: after a label at y 20, one at 28 is skipped and one at 31 is drawn.
    if (lastLabelY && y - *lastLabelY < kLabelSpacing) continue;
    drawing.text(mark.label, ScopeFontRole::label, ScopeInk::of(ScopeColourRole::labelGrey), {plot.left() - 5, y},
                 ScopeAnchor::trailing);
    lastLabelY = y;
  }
  if (!parade) return drawing;
  for (int i = 0; i < 3; ++i) {
    // A plot at 30 that is 300 wide puts the columns at 30, 130 and 230. The first starts on the
    // plot's own left edge and so gets no divider.
    const double x = plot.left() + plot.width * i / 3;
    if (i >= 1) {
      drawing.line({x, plot.top()}, {x, plot.bottom()}, ScopeStroke::plain(ScopeInk::of(ScopeColourRole::lineFaint)));
    }
    const ParadeChannel& channel = paradeChannels()[i];
    drawing.text(channel.letter, ScopeFontRole::label, channel.ink, {x + 5, plot.top() + 1}, ScopeAnchor::topLeading);
  }
  return drawing;
}

}  // namespace qel::app
