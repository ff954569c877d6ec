// The displays a screen source can capture, each with a readable name for
// a picker, and the screen-recording permission around them. The
// identifier of a chosen entry is what a ScreenCaptureSource is created
// with. Nothing here keeps state; every call asks the capture service
// (the default one when none is given).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/screen/screen_capture_port.hpp"

namespace qel::capture {

struct ScreenRecordingPermission {
  ScreenRecordingPermission() = delete;

  // Never prompts.
  static bool isGranted(platform::screen::ScreenCapturePort* port = nullptr);
  // Granted already, or the system's answer to asking (which may prompt).
  static bool request(platform::screen::ScreenCapturePort* port = nullptr);
  static void openSystemSettings(platform::screen::ScreenCapturePort* port = nullptr);
};

struct ScreenCaptureDisplay {
  std::uint32_t id = 0;  // always displayID
  std::uint32_t displayID = 0;
  std::string name;
  std::int64_t width = 0;   // points
  std::int64_t height = 0;  // points
  std::int64_t pixelWidth = 0;
  std::int64_t pixelHeight = 0;
  bool isMain = false;

  ScreenCaptureDisplay(std::uint32_t displayID, std::string name, std::int64_t width, std::int64_t height,
                       std::int64_t pixelWidth, std::int64_t pixelHeight, bool isMain);
  // One display of the service's shareable content, named for a picker:
  // "Display <id> (<w>x<h>)", with " Retina" inside the brackets (and the
  // pixel size) when points are smaller than pixels, and " (Main)" after.
  ScreenCaptureDisplay(const platform::screen::ContentDisplay& display, platform::screen::ScreenCapturePort& port);

  // Pixels per point; 1 for a display of no width.
  double scaleFactor() const;

  // The capturable displays in the service's order; empty when permission
  // is refused or the content cannot be read.
  static std::vector<ScreenCaptureDisplay> availableDisplays(platform::screen::ScreenCapturePort* port = nullptr);

  friend bool operator==(const ScreenCaptureDisplay&, const ScreenCaptureDisplay&) = default;
};

}  // namespace qel::capture

template <>
struct std::hash<qel::capture::ScreenCaptureDisplay> {
  std::size_t operator()(const qel::capture::ScreenCaptureDisplay& display) const noexcept;
};
