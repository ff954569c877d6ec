// Where a small control floating over a container may sit: it keeps an inset
// from the container's edges, snaps to the nearest edge, stays clear of an
// obstacle in the top-leading corner, and opens a panel beside, above or
// below itself. Pure values; they compute positions and draw nothing.
//
// Coordinates: origin at the container's top-leading corner, x towards the
// trailing edge, y downwards.
#pragma once

#include <utility>

#include "ui/core/session/plane_geometry.hpp"

namespace qel::ui {

using FloatingPoint = PlanePoint;
using FloatingSize = PlaneSize;
using FloatingRect = PlaneRect;

enum class FloatingControlDockEdge { top, bottom, left, right };

struct FloatingControlDock {
  FloatingControlDockEdge edge = FloatingControlDockEdge::bottom;
  // 0 at the left (top, bottom) or top (left, right) end of the edge, 1 at the other.
  double edgeFraction = 0.5;
  bool operator==(const FloatingControlDock&) const = default;
};

class FloatingControlGeometry {
 public:
  // A negative or not-a-number inset is kept as 0. An obstacle with a width
  // or height of 0 or less is none.
  FloatingControlGeometry(FloatingSize containerSize, FloatingSize controlSize, double edgeInset,
                          FloatingSize topLeadingObstacle);

  FloatingSize containerSize() const { return containerSize_; }
  FloatingSize controlSize() const { return controlSize_; }
  double edgeInset() const { return edgeInset_; }
  FloatingSize topLeadingObstacle() const { return topLeadingObstacle_; }

  // The reachable centre nearest to `proposed`; a coordinate that is not
  // finite takes the low end of its range.
  FloatingPoint clampedCentre(FloatingPoint proposed) const;
  // The control's centre when docked; the fraction is clamped to 0...1 (not a number: 0).
  FloatingPoint centre(const FloatingControlDock& dock) const;
  // The dock for a control dropped with its centre at `point`.
  FloatingControlDock dock(FloatingPoint nearestTo) const;
  // Pushes a centre that would overlap the obstacle horizontally down below
  // it, never beyond the bottom of the y range.
  FloatingPoint avoidingObstacle(FloatingPoint centre) const;

  // The centre's reachable ranges: both ends are half the container size
  // when the control cannot move on that axis.
  std::pair<double, double> xRange() const;
  std::pair<double, double> yRange() const;

  bool operator==(const FloatingControlGeometry&) const = default;

 private:
  FloatingSize containerSize_;
  FloatingSize controlSize_;
  double edgeInset_ = 0;
  FloatingSize topLeadingObstacle_;
};

// The frame of a panel that opens from a control: above or below it when a
// vertical space holds it (or it is tall and one reaches 420), else beside
// it. Beside, its x is not limited to the container.
struct FloatingControlPanelGeometry {
  FloatingControlPanelGeometry(FloatingSize containerSize, FloatingRect controlFrame, FloatingSize preferredSize,
                               double edgeInset, double gap);

  FloatingRect frame;
  bool operator==(const FloatingControlPanelGeometry&) const = default;
};

}  // namespace qel::ui
