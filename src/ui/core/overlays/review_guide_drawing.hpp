// What the review guides draw for a preset over a picture of a given aspect
// in a canvas of a given size, worked out without the toolkit:
// ui/overlays/review_guides_overlay.hpp paints it. Coordinates are the
// canvas's points, origin top left, y growing downwards.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "ui/core/kit/desktop_status_colors.hpp"
#include "ui/core/kit/kit_font.hpp"
#include "ui/core/kit/srgb_color.hpp"
#include "ui/core/overlays/review_guide_preset.hpp"
#include "ui/core/session/plane_geometry.hpp"

namespace qel::ui {

inline constexpr SrgbColor kGuideMatteColor = srgbBlack(0.55);
inline constexpr SrgbColor kGuideLineColor = srgbWhite(0.9);  // frame outline and centre mark
inline constexpr SrgbColor kActionSafeColor = srgbWhite(0.82);
inline constexpr SrgbColor kTitleSafeColor = DesktopStatusColors::standardYellow.withOpacity(0.9);
inline constexpr double kGuideLineWidth = 1.5;
inline constexpr double kGuideMiterLimit = 10;
inline constexpr double kCenterMarkArm = 30;       // each way from the centre
inline constexpr double kCenterMarkDiameter = 28;  // the circle
inline constexpr KitFont kSafeAreaLabelFont = monospacedFont(11, FontWeight::medium);
inline constexpr std::string_view kActionSafeLabel = "ACTION SAFE 90%";
inline constexpr std::string_view kTitleSafeLabel = "TITLE SAFE 80%";

struct GuideLine {
  PlanePoint from;
  PlanePoint to;
  bool operator==(const GuideLine&) const = default;
};

struct GuideCircle {
  PlanePoint centre;
  double diameter = 0;
  bool operator==(const GuideCircle&) const = default;
};

// One path, stroked with butt caps and miter joins (limit kGuideMiterLimit).
struct GuideStroke {
  std::vector<PlaneRect> rects;
  std::vector<GuideLine> lines;
  std::vector<GuideCircle> circles;
  SrgbColor color;
  double width = kGuideLineWidth;
  std::vector<double> dashes;  // on, off, … in points from phase 0; empty: solid
  bool operator==(const GuideStroke&) const = default;
};

// Text centred on a point.
struct GuideLabel {
  std::string_view text;
  PlanePoint centre;
  SrgbColor color;
  KitFont font = kSafeAreaLabelFont;
  bool operator==(const GuideLabel&) const = default;
};

struct ReviewGuideDrawing {
  PlaneRect video;                   // the picture fitted in the canvas and centred
  std::vector<PlaneRect> matte;      // filled in kGuideMatteColor, antialiased
  std::vector<GuideStroke> strokes;  // after the matte, in order
  std::vector<GuideLabel> labels;    // last

  bool isEmpty() const { return matte.empty() && strokes.empty() && labels.empty(); }
  bool operator==(const ReviewGuideDrawing&) const = default;
};

// The picture of aspect `videoAspectRatio` fitted inside `canvas` and
// centred; empty at the origin for an empty canvas.
PlaneRect reviewGuideVideoRect(double videoAspectRatio, PlaneSize canvas);

// The guide of `preset`. Nothing for `off`, for an aspect that is not a
// positive finite number (there is no picture to frame) and for an empty
// canvas.
ReviewGuideDrawing reviewGuideDrawing(ReviewGuidePreset preset, double videoAspectRatio, PlaneSize canvas);

// The aspect a guide overlay keeps: values up to 0.0001 are raised to it, so
// a sliver of a picture still has a size; none for a non-positive or
// non-finite aspect (no picture).
std::optional<double> reviewGuideStoredAspect(double videoAspectRatio);

}  // namespace qel::ui
