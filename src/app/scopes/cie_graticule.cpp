#include "app/scopes/cie_graticule.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "app/scopes/cie_diagram.hpp"
#include "color/scopes/video_scope_cie.hpp"

namespace qel::app {

namespace {

// Plot heights from which each set of wavelength labels fits.
constexpr double kAllWavelengthsHeight = 170;
constexpr double kMostWavelengthsHeight = 105;
// A triangle label stands this far beyond its corner.
constexpr double kTriangleLabelDistance = 10;
// Labels closer than this to the canvas edge count as collided.
constexpr double kEdgeMargin = 2;

struct WavelengthLabel {
  int nm;
  ScopePoint offset;
};

std::vector<WavelengthLabel> wavelengthLabels(double plotHeight) {
  if (plotHeight >= kAllWavelengthsHeight) {
    return {{380, {18, -11}}, {460, {-10, -7}}, {490, {12, -7}}, {520, {-9, -7}},
            {560, {10, -8}},  {600, {10, -8}},  {700, {4, -8}}};
  }
  if (plotHeight >= kMostWavelengthsHeight) {
    return {{460, {-10, -7}}, {490, {12, -7}}, {520, {12, -7}}, {560, {10, -8}}, {600, {10, -8}}};
  }
  if (plotHeight >= kCIELabelledPlotHeight) return {{490, {12, -7}}, {520, {12, -7}}, {600, {10, -8}}};
  return {};
}

struct TriangleEntry {
  std::vector<ScopePoint> primaries;
  std::string label;
  bool signalled = false;
};

// The guides in order, less one whose corners the stream signals exactly
// (its own triangle stands for it), then the signalled triangle.
std::vector<TriangleEntry> triangleEntries(const CIEGraticule& graticule) {
  std::vector<TriangleEntry> entries;
  for (const color::VideoScopeGamut gamut : graticule.guides) {
    const color::ScopeTriangle& corners = color::trianglePoints(gamut);
    std::vector<ScopePoint> points(corners.begin(), corners.end());
    if (graticule.signalled && graticule.signalled->primaries == points) continue;
    entries.push_back({std::move(points), std::string(cieGuideLabel(gamut)), false});
  }
  if (graticule.signalled && graticule.signalled->primaries.size() == 3) {
    entries.push_back({graticule.signalled->primaries, graticule.signalled->label, true});
  }
  return entries;
}

struct PlacedLabel {
  std::string text;
  ScopeRect frame;
  bool signalled = false;
};

std::string joinedLegend(const std::vector<TriangleEntry>& entries) {
  std::string legend;
  for (const TriangleEntry& entry : entries) {
    if (!legend.empty()) legend += " \u00b7 ";
    legend += entry.label;
  }
  return legend;
}

}  // namespace

std::string_view cieGuideLabel(color::VideoScopeGamut gamut) {
  switch (gamut) {
    case color::VideoScopeGamut::rec709: return "709";
    case color::VideoScopeGamut::p3: return "P3";
    case color::VideoScopeGamut::rec2020: return "2020";
  }
  return "";
}

ScopeDrawing CIEGraticule::draw(ScopeSize canvas, const TextMeasurer& measurer) const {
  ScopeDrawing drawing;
  if (!(plot.width > 0)) return drawing;
  const auto point = [this](ScopePoint chromaticity) { return ciePlotPoint(plot, chromaticity); };

  if (colourField) drawing.image(colourField, plot);

  const std::span locus = color::VideoScopeCIE::spectralLocus();
  for (std::size_t k = 1; k < locus.size(); ++k) {
    ScopeStroke stroke = ScopeStroke::plain(ScopeInk::of(cieWavelengthColour((locus[k - 1].nm + locus[k].nm) / 2.0)));
    stroke.cap = ScopeStroke::Cap::round;
    drawing.line(point(locus[k - 1].xy), point(locus[k].xy), std::move(stroke));
  }
  const auto& first = locus.front();
  const auto& last = locus.back();
  drawing.gradientLine(
      {point(last.xy), point(first.xy), cieWavelengthColour(last.nm), cieWavelengthColour(first.nm), 1});

  drawCIEAxes(plot, drawing, true);

  // Every label's frame, as placed: later labels must not overlap them.
  std::vector<ScopeRect> occupied;
  for (const WavelengthLabel& label : wavelengthLabels(plot.height)) {
    const auto sample = std::ranges::find(locus, label.nm, &color::VideoScopeCIE::Sample::nm);
    if (sample == locus.end()) continue;
    const std::string text = std::to_string(label.nm);
    const ScopePoint q = point(sample->xy);
    const ScopeRect frame = frameAt({q.x + label.offset.x, q.y + label.offset.y}, ScopeAnchor::centre,
                                    measurer.size(text, ScopeFontRole::label));
    drawing.text(text, ScopeFontRole::label, ScopeInk::of(ScopeColourRole::labelGreyLight), {frame.x, frame.y},
                 ScopeAnchor::topLeading);
    occupied.push_back(frame);
  }

  const ScopePoint white{plot.left() + whitePointFraction.x * plot.width,
                         plot.top() + whitePointFraction.y * plot.height};
  const ScopeRect canvasRect{0, 0, canvas.width, canvas.height};
  const std::vector<TriangleEntry> entries = triangleEntries(*this);
  std::vector<PlacedLabel> placed;
  bool collided = false;
  for (const TriangleEntry& entry : entries) {
    std::vector<ScopePoint> corners;
    for (const ScopePoint& primary : entry.primaries) corners.push_back(point(primary));
    ScopeStroke stroke = ScopeStroke::plain(ScopeInk::white(entry.signalled ? 0.75 : 0.28));
    stroke.width = entry.signalled ? 1.5 : 1;
    drawing.polygon(corners, std::move(stroke));

    const ScopePoint v{corners[1].x - white.x, corners[1].y - white.y};
    const double length = std::hypot(v.x, v.y);
    const double f = length == 0 ? 0 : kTriangleLabelDistance / length;
    const ScopeSize size = measurer.size(entry.label, ScopeFontRole::label);
    const double leading = v.x < 0 ? 1 : 0;  // a label left of the white point ends at its corner
    const ScopeRect frame{corners[1].x + f * v.x - leading * size.width, corners[1].y + f * v.y - 0.5 * size.height,
                          size.width, size.height};
    if (!collided) {
      collided = !canvasRect.contains(frame.insetBy(-kEdgeMargin)) ||
                 std::ranges::any_of(occupied, [&](const ScopeRect& other) { return frame.intersects(other); });
    }
    occupied.push_back(frame);
    placed.push_back({entry.label, frame, entry.signalled});
  }
  if (collided) {
    const double bottom = plot.height >= kCIELabelledPlotHeight ? plot.bottom() : canvas.height;
    drawing.text(joinedLegend(entries), ScopeFontRole::label, ScopeInk::of(ScopeColourRole::labelGreyLight),
                 {canvas.width - 2, bottom - 2}, ScopeAnchor::bottomTrailing);
  } else {
    for (const PlacedLabel& label : placed) {
      const ScopeColourRole role = label.signalled ? ScopeColourRole::labelGreyLight : ScopeColourRole::labelGrey;
      drawing.text(label.text, ScopeFontRole::label, ScopeInk::of(role), {label.frame.x, label.frame.y},
                   ScopeAnchor::topLeading);
    }
  }

  drawing.path({ScopeSubpath{{{white.x - 4, white.y}, {white.x + 4, white.y}}},
                ScopeSubpath{{{white.x, white.y - 4}, {white.x, white.y + 4}}}},
               ScopeStroke::plain(ScopeInk::white(0.8)));
  if (plot.height >= kCIELabelledPlotHeight) {
    drawing.text("D65", ScopeFontRole::label, ScopeInk::of(ScopeColourRole::labelGrey), {white.x + 6, white.y - 2},
                 ScopeAnchor::bottomLeading);
  }
  return drawing;
}

}  // namespace qel::app
