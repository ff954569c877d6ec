/*
 * Asks a screen-capture service about recording permission and turns the displays it reports into
 * named values for a picker. Each static call takes a port or falls back to a shared default one.
 * Listing settles permission first, then reads the content, then builds one entry per display,
 * asking the port for its mode and whether it is the main one.
 */
#include "capture/screen_capture_display.hpp"

#include <fmt/format.h>

#include "capture/screen_capture_platform.hpp"

namespace qel::capture {
namespace {

// The default port is created on the first call without one and reused afterwards; being static,
// it outlives the returned reference.
platform::screen::ScreenCapturePort& portOr(platform::screen::ScreenCapturePort* port) {
  if (port) return *port;
  static const auto fallback = defaultScreenCapturePort();
  return *fallback;
}

}  // namespace

bool ScreenRecordingPermission::isGranted(platform::screen::ScreenCapturePort* port) {
  return portOr(port).preflightAccess();
}

bool ScreenRecordingPermission::request(platform::screen::ScreenCapturePort* port) {
  auto& service = portOr(port);
  // The request runs only when the check fails, so a granted permission never leads to a prompt.
  return service.preflightAccess() || service.requestAccess();
}

void ScreenRecordingPermission::openSystemSettings(platform::screen::ScreenCapturePort* port) {
  portOr(port).openPrivacySettings();
}

ScreenCaptureDisplay::ScreenCaptureDisplay(std::uint32_t displayID, std::string name, std::int64_t width,
                                           std::int64_t height, std::int64_t pixelWidth, std::int64_t pixelHeight,
                                           bool isMain)
    : id(displayID),
      displayID(displayID),
      name(std::move(name)),
      width(width),
      height(height),
      pixelWidth(pixelWidth),
      pixelHeight(pixelHeight),
      isMain(isMain) {}

ScreenCaptureDisplay::ScreenCaptureDisplay(const platform::screen::ContentDisplay& display,
                                           platform::screen::ScreenCapturePort& port)
    : id(display.displayID), displayID(display.displayID), width(display.width), height(display.height) {
  isMain = port.isMainDisplay(display.displayID);
  const auto mode = port.currentMode(display.displayID);
  // Without a current mode the point size stands in for pixels, which gives a scale factor of 1
  // and a name without the Retina mark.
  pixelWidth = mode ? mode->pixelWidth : display.width;
  pixelHeight = mode ? mode->pixelHeight : display.height;
  // Only widths are compared. A display 1 of 1440x900 points and 2880x1800 pixels becomes "Display
  // 1 (2880x1800 Retina)".
  name = display.width < pixelWidth
             ? fmt::format("Display {} ({}x{} Retina)", display.displayID, pixelWidth, pixelHeight)
             : fmt::format("Display {} ({}x{})", display.displayID, display.width, display.height);
  if (isMain) name += " (Main)";
}

double ScreenCaptureDisplay::scaleFactor() const {
  // Guards the division; a negative width also gives 1.
  if (width <= 0) return 1;
  return static_cast<double>(pixelWidth) / static_cast<double>(width);
}

std::vector<ScreenCaptureDisplay> ScreenCaptureDisplay::availableDisplays(platform::screen::ScreenCapturePort* port) {
  auto& service = portOr(port);
  // May prompt the user, so merely listing displays can bring up the system's request.
  if (!service.preflightAccess() && !service.requestAccess()) return {};
  const auto content = service.shareableContent();
  if (!content) return {};
  std::vector<ScreenCaptureDisplay> displays;
  displays.reserve(content->displays.size());
  for (const auto& display : content->displays) displays.emplace_back(display, service);
  return displays;
}

}  // namespace qel::capture

// Mixes the same fields that the defaulted equality compares, so equal displays hash alike. A
// field left out of equality must not be added here.
std::size_t std::hash<qel::capture::ScreenCaptureDisplay>::operator()(
    const qel::capture::ScreenCaptureDisplay& display) const noexcept {
  std::size_t seed = 0;
  // The shifts make the result depend on order, so swapping width and height normally changes the
  // hash.
  const auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  mix(std::hash<std::uint32_t>{}(display.id));
  mix(std::hash<std::uint32_t>{}(display.displayID));
  mix(std::hash<std::string>{}(display.name));
  mix(std::hash<std::int64_t>{}(display.width));
  mix(std::hash<std::int64_t>{}(display.height));
  mix(std::hash<std::int64_t>{}(display.pixelWidth));
  mix(std::hash<std::int64_t>{}(display.pixelHeight));
  mix(std::hash<bool>{}(display.isMain));
  return seed;
}
