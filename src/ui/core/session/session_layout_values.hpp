// What the session window's content hands its layout on every update: the
// header's texts, the readout's timecode, the live flag, the window state,
// the sizing inputs, the pin and the inspector's title, open flag and
// selection. The layout keeps none of it between updates; its own state
// (height, footer, pointer, keyboard, idle timer) lives in
// SessionChromeRules.
#pragma once

#include <optional>
#include <string>

#include "ui/core/binding.hpp"
#include "ui/core/kit/srgb_color.hpp"
#include "ui/core/session/plane_geometry.hpp"

namespace qel::ui {

class QELNativeWindowState;

struct SessionLayoutValues {
  std::string app;                   // the header title when there is no title
  std::optional<std::string> title;  // the header title
  std::string status;
  SrgbColor statusColor;
  std::optional<std::string> timecode;
  std::optional<std::string> timecodeUnit;
  bool isLive = false;  // the header may hide while the pointer is idle
  // The hosting window's state, observed; it outlives the layout. Required.
  QELNativeWindowState* windowState = nullptr;
  double aspectRatio = 16.0 / 9.0;
  // Width of the strip beside the video, height of the strip below it.
  PlaneSize videoAccessories;
  bool keepFooterVisible = false;  // pins the chrome for good
  std::string inspectorTitle = "Session";
  Binding<bool> presented{[] { return false; }, [](bool) {}};  // the inspector panel is open
  // The identifier of the inspector item to bring to the top.
  Binding<std::string> selection{[] { return std::string(); }, [](std::string) {}};
};

}  // namespace qel::ui
