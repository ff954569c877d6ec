/*
 * Converts between a video width and the whole content size, adding the side and bottom as fixed
 * amounts to a video that scales. The largest and smallest video widths for an area bound
 * fittedContentSize(), and resizedContentSize() derives a width from the leading axis and sends it
 * through the same clamp.
 */
#include "ui/core/session/native_video_window_geometry.hpp"

#include <algorithm>
#include <cmath>

namespace qel::ui {
namespace {

double geometryLengthOrZero(double value) { return std::isfinite(value) && value >= 0 ? value : 0; }

}  // namespace

NativeVideoWindowGeometry::NativeVideoWindowGeometry(double aspectRatio, double sideWidth, double bottomHeight,
                                                     bool showsFooter)
    : aspectRatio_(std::isfinite(aspectRatio) && aspectRatio > 0 ? aspectRatio : 16.0 / 9.0),
      sideWidth_(geometryLengthOrZero(sideWidth)),
      bottomHeight_((showsFooter ? footerHeight : 0) + geometryLengthOrZero(bottomHeight)) {}

WindowSize NativeVideoWindowGeometry::contentSize(double videoWidth) const {
  return {videoWidth + sideWidth_, videoWidth / aspectRatio_ + bottomHeight_};
}

WindowSize NativeVideoWindowGeometry::videoSize(WindowSize content) const {
  return {std::max(content.width - sideWidth_, 0.0), std::max(content.height - bottomHeight_, 0.0)};
}

double NativeVideoWindowGeometry::largestVideoWidth(WindowSize available) const {
  // The tighter of the two limits, never below 1. At 16:9 with no side and a bottom of 56, an area
  // of 1920 x 1080 gives min(1820.4, 1920) = 1820.4.
  return std::max(std::min(aspectRatio_ * (available.height - bottomHeight_), available.width - sideWidth_), 1.0);
}

double NativeVideoWindowGeometry::smallestVideoWidth(WindowSize available) const {
  // At least 180 high, unless that is narrower than 320: then 320 wide.
  const double largest = largestVideoWidth(available);
  // At 16:9, 180 high means 320 wide; a square video would be only 180 wide and takes 320 instead.
  // A small area cuts either one to the largest width.
  const double byHeight = aspectRatio_ * 180;
  return byHeight >= 320 ? std::min(byHeight, largest) : std::min(320.0, largest);
}

WindowSize NativeVideoWindowGeometry::maximumContentSize(WindowSize available) const {
  return contentSize(largestVideoWidth(available));
}

WindowSize NativeVideoWindowGeometry::minimumContentSize(WindowSize available) const {
  return contentSize(smallestVideoWidth(available));
}

WindowSize NativeVideoWindowGeometry::fittedContentSize(double videoWidth, WindowSize available) const {
  const double lower = std::max(minimumContentSize(available).width - sideWidth_, 0.0);
  const double upper = std::max(largestVideoWidth(available), 0.0);
  const double requested = std::isfinite(videoWidth) ? videoWidth : lower;
  // Raised first, then cut: the upper bound wins when the two cross.
  return contentSize(std::min(std::max(requested, lower), upper));
}

WindowSize NativeVideoWindowGeometry::resizedContentSize(WindowSize proposed, WindowSize current,
                                                         WindowSize available) const {
  // Height changes are scaled to widths first: at 16:9, 30 taller counts as 53.3 and beats 50
  // wider.
  const bool widthLeads =
      aspectRatio_ * std::abs(proposed.height - current.height) <= std::abs(proposed.width - current.width);
  const double videoWidth = widthLeads ? proposed.width - sideWidth_ : aspectRatio_ * (proposed.height - bottomHeight_);
  return fittedContentSize(videoWidth, available);
}

}  // namespace qel::ui
