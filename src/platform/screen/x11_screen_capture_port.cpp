/*
 * Answers questions about the monitors of an X server and builds capture streams. Each monitor
 * question opens its own connection, lists the monitors and closes the connection again, so
 * nothing is cached and two calls in a row may see different monitors. A failed connection reaches
 * the caller as an error only from the content listing; the other questions fold it into an
 * absent, false or default answer. Streams are built from the stored options and are handed none
 * of these connections.
 */
#include "platform/screen/x11_screen_capture_port.hpp"

#include <spdlog/logger.h>

#include <algorithm>

#include "platform/runtime/log.hpp"
#include "platform/screen/x11_capture_stream.hpp"
#include "platform/screen/x11_monitors.hpp"

namespace qel::platform::screen {
namespace {

class X11ScreenCapturePort final : public ScreenCapturePort {
 public:
  explicit X11ScreenCapturePort(X11ScreenCaptureOptions options) : options_(std::move(options)) {}

  // Any client of the server may read the screen.
  bool preflightAccess() override { return true; }
  bool requestAccess() override { return true; }
  void openPrivacySettings() override {
    platform::logger("qel.platform.screen")
        ->info("Screen capture needs no permission on this display server; there are no settings to open");
  }

  std::expected<ShareableContent, StreamError> shareableContent() override {
    auto monitors = currentMonitors();
    // A failed connection and a failed listing both leave with code 1, so only the message tells
    // them apart.
    if (!monitors) return std::unexpected(StreamError{std::string(kX11ScreenCaptureDomain), 1, monitors.error()});
    ShareableContent content;
    for (const auto& monitor : *monitors) {
      // Filled by position with the size before the origin, while X11Monitor keeps the origin
      // first.
      content.displays.push_back({monitor.id, monitor.width, monitor.height, monitor.x, monitor.y});
    }
    return content;
  }

  bool isDisplayActive(std::uint32_t displayID) override { return find(displayID).has_value(); }

  // With monitors 70 and 71, of which 71 is primary, this gives 71; with no primary it gives 70,
  // the first. A failed connection gives kWholeScreenDisplayID, so a returned number does not
  // prove that the server answered.
  std::uint32_t mainDisplayID() override {
    const auto monitors = currentMonitors();
    if (!monitors || monitors->empty()) return kWholeScreenDisplayID;
    const auto primary = std::find_if(monitors->begin(), monitors->end(), [](const auto& m) { return m.primary; });
    return primary != monitors->end() ? primary->id : monitors->front().id;
  }

  std::optional<DisplayPixelSize> currentMode(std::uint32_t displayID) override {
    const auto monitor = find(displayID);
    if (!monitor) return std::nullopt;
    return DisplayPixelSize{monitor->width, monitor->height};
  }

  // An unknown display and a failed connection both give a default DisplayPixelSize; currentMode
  // keeps the absence visible.
  DisplayPixelSize displayPixelSize(std::uint32_t displayID) override {
    return currentMode(displayID).value_or(DisplayPixelSize{});
  }

  std::optional<std::string> ownBundleIdentifier() override { return std::nullopt; }
  bool canExcludeApplications() override { return false; }

  ContentFilter makeFilter(const ContentDisplay& display, std::optional<ContentApplication> excluded) override {
    ContentFilter filter;
    filter.display = display;
    filter.excludedApplication = std::move(excluded);
    filter.contentWidth = static_cast<double>(display.width);
    filter.contentHeight = static_cast<double>(display.height);
    filter.pointPixelScale = 1;
    return filter;
  }

  std::optional<StreamConfiguration> hdrStreamingPreset() override { return std::nullopt; }

  // Has no error path of its own and checks neither the filter nor the configuration. The delegate
  // travels as a weak pointer, so this call does not keep it alive.
  std::expected<std::shared_ptr<CaptureStream>, StreamError> makeStream(
      const ContentFilter& filter, const StreamConfiguration& configuration,
      std::weak_ptr<StreamDelegate> delegate) override {
    return std::make_shared<X11CaptureStream>(options_, filter, configuration, std::move(delegate));
  }

 private:
  // The screen pointer lies in data owned by the connection, so it must be used before `display`
  // is destroyed on return. The monitors are plain values and outlive it.
  std::expected<std::vector<X11Monitor>, std::string> currentMonitors() {
    auto display = connectX11(options_.displayName);
    if (!display) return std::unexpected(display.error());
    return listMonitors(display->connection.get(), display->screen);
  }

  std::optional<X11Monitor> find(std::uint32_t displayID) {
    const auto monitors = currentMonitors();
    if (!monitors) return std::nullopt;
    const auto it = std::find_if(monitors->begin(), monitors->end(), [&](const auto& m) { return m.id == displayID; });
    if (it == monitors->end()) return std::nullopt;
    return *it;
  }

  const X11ScreenCaptureOptions options_;
};

}  // namespace

std::shared_ptr<ScreenCapturePort> makeX11ScreenCapturePort(X11ScreenCaptureOptions options) {
  return std::make_shared<X11ScreenCapturePort>(std::move(options));
}

}  // namespace qel::platform::screen
