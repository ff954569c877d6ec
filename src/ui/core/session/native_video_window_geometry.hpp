// The size rules of the session window: a video area of fixed aspect ratio
// with a side panel beside it and a band below it. Pure values; they need
// no window.
//
// Lengths are device-independent pixels. Rectangles follow the window
// system's convention used by the session window's state: origin at the
// bottom-left corner of the screen space, y upwards.
#pragma once

#include "ui/core/session/plane_geometry.hpp"

namespace qel::ui {

using WindowSize = PlaneSize;
using WindowRect = PlaneRect;

class NativeVideoWindowGeometry {
 public:
  // Shared with the session layout: the header band (the window buttons sit
  // centred in it, 24 below the top of the frame), the footer bar and the
  // widest the side panel may grow.
  static constexpr double headerHeight = 48;
  static constexpr double footerHeight = 56;
  static constexpr double maximumPanelWidth = 360;

  // Which length drives a live resize.
  enum class ResizeAxis { width, height };

  // 16:9, no side panel, the footer below.
  NativeVideoWindowGeometry() = default;
  // An aspect that is not finite and positive becomes 16/9; a side or bottom
  // that is negative or not finite becomes 0; a shown footer adds its height
  // to the bottom.
  NativeVideoWindowGeometry(double aspectRatio, double sideWidth, double bottomHeight, bool showsFooter);

  double aspectRatio() const { return aspectRatio_; }
  double sideWidth() const { return sideWidth_; }
  double bottomHeight() const { return bottomHeight_; }

  WindowSize contentSize(double videoWidth) const;
  WindowSize videoSize(WindowSize contentSize) const;
  WindowSize maximumContentSize(WindowSize available) const;
  WindowSize minimumContentSize(WindowSize available) const;
  // A requested video width that is not finite is taken as the smallest.
  WindowSize fittedContentSize(double videoWidth, WindowSize available) const;
  // Outside a live resize: the axis that changed more (in video terms) leads;
  // equal changes go to the width.
  WindowSize resizedContentSize(WindowSize proposed, WindowSize current, WindowSize available) const;

  double largestVideoWidth(WindowSize available) const;
  double smallestVideoWidth(WindowSize available) const;

  bool operator==(const NativeVideoWindowGeometry&) const = default;

 private:
  double aspectRatio_ = 16.0 / 9.0;
  double sideWidth_ = 0;
  double bottomHeight_ = footerHeight;
};

}  // namespace qel::ui
