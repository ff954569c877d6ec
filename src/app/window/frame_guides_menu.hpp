// The frame-guides menu: its labels, its size and where it opens over the
// window content, beside the toolbar's Guides button.
//
// The panel's leading edge sits 16 before the button's, never closer than
// 16 to the window's leading edge; its bottom edge 14 above the button's
// top. Unlike a plain offset it never leaves the window: a button near the
// trailing edge or the top pulls the panel back inside (a window smaller
// than the panel puts it at the leading or top edge).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ui/core/overlays/review_guide_preset.hpp"
#include "ui/core/session/plane_geometry.hpp"

namespace qel::app {

inline constexpr double kGuidesMenuWidth = 200;
inline constexpr double kGuidesMenuPadding = 20;
inline constexpr double kGuidesMenuSpacing = 2;
inline constexpr double kGuidesMenuHeadingBottom = 8;
inline constexpr int kGuidesMenuHeadingPixelSize = 12;
inline constexpr double kGuidesMenuBackgroundOpacity = 0.94;
inline constexpr double kGuidesMenuEdgeInset = 16;
inline constexpr double kGuidesMenuGap = 14;

// "Off" for off, else the row label.
std::string_view guidesMenuLabel(ui::ReviewGuidePreset preset);
// The Scopes row's button: "Guides" for off.
std::string_view guidesRowLabel(ui::ReviewGuidePreset preset);
// The toolbar's button: "Guides", or "Guides " and the row label.
std::string guidesToolbarTitle(ui::ReviewGuidePreset preset);

struct GuidesMenuPlacement {
  double leading = 0;   // from the window's leading edge to the panel's
  double bottom = 0;    // from the window's bottom edge to the panel's
  ui::PlaneRect frame;  // the panel in window coordinates (y down)
  bool operator==(const GuidesMenuPlacement&) const = default;
};

// `window` is the content's size, `button` the Guides button's bounds in the
// content's coordinates (y down), `panel` the panel's size. Sizes that are
// not finite count as 0.
GuidesMenuPlacement guidesMenuPlacement(ui::PlaneSize window, ui::PlaneRect button, ui::PlaneSize panel);

// The menu exists only while it is asked for and the button is placed.
bool showsGuidesMenu(bool showGuides, const std::optional<ui::PlaneRect>& anchor);

}  // namespace qel::app
