/*
 * Computes where a floating control may sit in its container, converts between free positions and
 * docks, and places a panel next to the control. Positions are control centres, with y growing
 * downwards. Both conversions rest on the same two centre ranges and on the same step that moves
 * the control below a top-leading obstacle. A dock stores an edge and a fraction rather than a
 * point, so it can be applied again after the container changes size.
 */
#include "ui/core/session/floating_control_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace qel::ui {
namespace {

// A length that must be 0 or more: negative and not-a-number count as 0.
double floatingNonNegative(double value) { return value >= 0 ? value : 0; }

// A movable range [e + half, length − e − half], or both ends at the middle.
std::pair<double, double> floatingCentreRange(double containerLength, double inset, double controlLength) {
  // For length 400, inset 16 and control 100 the centre may run from 66 to 334. For length 100 the
  // ends would cross (66 and 34), so both become 50 and the control cannot move.
  const double length = floatingNonNegative(containerLength);
  const double half = floatingNonNegative(controlLength) / 2;
  const double lo = inset + half;
  const double hi = length - inset - half;
  if (lo <= hi) return {lo, hi};
  return {length / 2, length / 2};
}

double floatingClampedOrLow(double value, std::pair<double, double> range) {
  // Infinities of either sign and not-a-number all go to the low end.
  if (!std::isfinite(value)) return range.first;
  return std::min(std::max(value, range.first), range.second);
}

// The position of `value` in the range as 0...1; 0.5 when the range cannot move.
double floatingFractionIn(double value, std::pair<double, double> range) {
  // The negated test also catches a bound that is not a number.
  if (!(range.first < range.second)) return 0.5;
  double fraction = (value - range.first) / (range.second - range.first);
  if (fraction < 0) fraction = 0;
  if (fraction >= 1) fraction = 1;
  return fraction;
}

}  // namespace

FloatingControlGeometry::FloatingControlGeometry(FloatingSize containerSize, FloatingSize controlSize, double edgeInset,
                                                 FloatingSize topLeadingObstacle)
    : containerSize_(containerSize),
      controlSize_(controlSize),
      edgeInset_(floatingNonNegative(edgeInset)),
      topLeadingObstacle_(topLeadingObstacle) {}

std::pair<double, double> FloatingControlGeometry::xRange() const {
  return floatingCentreRange(containerSize_.width, edgeInset_, controlSize_.width);
}

std::pair<double, double> FloatingControlGeometry::yRange() const {
  return floatingCentreRange(containerSize_.height, edgeInset_, controlSize_.height);
}

FloatingPoint FloatingControlGeometry::avoidingObstacle(FloatingPoint centre) const {
  if (!(topLeadingObstacle_.width > 0) || !(topLeadingObstacle_.height > 0)) return centre;
  // The control's left edge is already clear of the obstacle, so its height does not matter.
  if (centre.x - controlSize_.width / 2 >= topLeadingObstacle_.width + edgeInset_) return centre;
  // With an obstacle of 80 × 40, inset 10 and a 60 × 60 control, a centre left of x = 120 is
  // pushed down to y = 80 or more. The bottom of the range still wins if the container is too
  // short for that.
  const double minimumY = topLeadingObstacle_.height + edgeInset_ + controlSize_.height / 2;
  return {centre.x, std::min(std::max(centre.y, minimumY), yRange().second)};
}

FloatingPoint FloatingControlGeometry::clampedCentre(FloatingPoint proposed) const {
  return avoidingObstacle({floatingClampedOrLow(proposed.x, xRange()), floatingClampedOrLow(proposed.y, yRange())});
}

FloatingPoint FloatingControlGeometry::centre(const FloatingControlDock& dock) const {
  // A negative or not-a-number fraction counts as 0.
  const double t = dock.edgeFraction >= 0 ? std::min(dock.edgeFraction, 1.0) : 0;
  const auto [loX, hiX] = xRange();
  const auto [loY, hiY] = yRange();
  // At t = 0 the low end itself: an unbounded range would otherwise give ∞ × 0.
  const double alongX = t > 0 ? loX + (hiX - loX) * t : loX;
  const double alongY = t > 0 ? loY + (hiY - loY) * t : loY;
  FloatingPoint point;
  switch (dock.edge) {
    case FloatingControlDockEdge::top: point = {alongX, loY}; break;
    case FloatingControlDockEdge::bottom: point = {alongX, hiY}; break;
    case FloatingControlDockEdge::left: point = {loX, alongY}; break;
    case FloatingControlDockEdge::right: point = {hiX, alongY}; break;
  }
  // Applied last, so a dock on the top or left edge near the corner ends up below the obstacle
  // instead of on its nominal point.
  return avoidingObstacle(point);
}

// Clamps the point first, then picks the nearest edge and stores the position along it. With x
// from 66 to 334 and y from 66 to 234, the point (100, 150) is 34 from the left and 84 from top
// and bottom, so it docks left at fraction 0.5.
FloatingControlDock FloatingControlGeometry::dock(FloatingPoint nearestTo) const {
  const FloatingPoint c = clampedCentre(nearestTo);
  const auto x = xRange();
  const auto y = yRange();
  struct Candidate {
    FloatingControlDockEdge edge;
    double distance;
  };
  std::vector<Candidate> candidates;
  // An axis without room to move offers no edges, since both of its ends coincide. If neither axis
  // can move, the answer is bottom at 0.5.
  if (y.first < y.second) {
    candidates.push_back({FloatingControlDockEdge::top, std::abs(c.y - y.first)});
    candidates.push_back({FloatingControlDockEdge::bottom, std::abs(y.second - c.y)});
  }
  if (x.first < x.second) {
    candidates.push_back({FloatingControlDockEdge::left, std::abs(c.x - x.first)});
    candidates.push_back({FloatingControlDockEdge::right, std::abs(x.second - c.x)});
  }
  FloatingControlDockEdge edge = FloatingControlDockEdge::bottom;
  if (!candidates.empty()) {
    // min_element keeps the earlier candidate on a tie.
    edge = std::min_element(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
             return a.distance < b.distance;
           })->edge;
  }
  const bool horizontal = edge == FloatingControlDockEdge::top || edge == FloatingControlDockEdge::bottom;
  double fraction = horizontal ? floatingFractionIn(c.x, x) : floatingFractionIn(c.y, y);
  if (!std::isfinite(fraction)) fraction = 0.5;
  return {edge, std::min(fraction, 1.0)};
}

FloatingControlPanelGeometry::FloatingControlPanelGeometry(FloatingSize containerSize, FloatingRect controlFrame,
                                                           FloatingSize preferredSize, double edgeInset, double gap) {
  const double a = floatingNonNegative(containerSize.width);
  const double b = floatingNonNegative(containerSize.height);
  // Capped at half the shorter side, so that the two insets never exceed the container.
  const double t = std::min(floatingNonNegative(edgeInset), std::min(a, b) / 2);
  const double g = floatingNonNegative(gap);
  const double availableWidth = std::max(a - 2 * t, 0.0);
  const double availableHeight = std::max(b - 2 * t, 0.0);
  const double w = std::min(availableWidth, floatingNonNegative(preferredSize.width));
  const double h = std::min(availableHeight, floatingNonNegative(preferredSize.height));
  const FloatingRect& r = controlFrame;
  // Free space on each side of the control, after the gap and the container inset.
  const double above = std::min(std::max(r.minY() - g - t, 0.0), availableHeight);
  const double below = std::min(std::max((b - t) - r.maxY() - g, 0.0), availableHeight);
  const double left = std::max(r.minX() - g - t, 0.0);
  const double right = std::max((a - t) - r.maxX() - g, 0.0);

  constexpr double tallPanel = 420;
  // Beside the control is chosen only when neither above nor below offers the wanted height, or
  // 420 for taller panels, and the full width fits on the roomier side.
  const bool beside = std::max(above, below) < std::min(h, tallPanel) && w <= std::max(left, right);
  if (beside) {
    // Equal room on both sides opens to the right.
    const double x = left <= right ? r.maxX() + g : r.minX() - g - w;
    const double y = std::max(std::min(r.midY() - h / 2, (b - t) - h), t);
    frame = {x, y, w, h};
    return;
  }
  // Above is preferred: below is used only if above is too short and below has more room. With h =
  // 250, 200 above and 300 below opens below; 260 above and 500 below opens above.
  const bool opensAbove = !(above < h && above < below);
  // The height shrinks to the space on the chosen side; the width does not.
  const double shownHeight = std::min(h, opensAbove ? above : below);
  const double x = std::max(std::min(r.midX() - w / 2, (a - t) - w), t);
  double y = opensAbove ? r.minY() - g - shownHeight : r.maxY() + g;
  // The outer max makes the top inset win over the bottom one if the two conflict.
  y = std::max(std::min(y, (b - t) - shownHeight), t);
  frame = {x, y, w, shownHeight};
}

}  // namespace qel::ui
