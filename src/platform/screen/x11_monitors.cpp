#include "platform/screen/x11_monitors.hpp"

#include <xcb/randr.h>

#include <csignal>
#include <cstdlib>
#include <mutex>

namespace qel::platform::screen {

namespace {

// libxcb writes its socket without MSG_NOSIGNAL: an X server that goes away
// under a capture would end the whole process with SIGPIPE before the
// connection could report the loss. With the signal ignored the write fails,
// the connection turns to its error state, and the capture halts as for any
// lost connection. A handler the program installed itself is left in place.
void ignoreBrokenPipes() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
  });
}

}  // namespace

std::expected<X11Display, std::string> connectX11(const std::string& displayName) {
  ignoreBrokenPipes();
  X11Display display;
  display.connection.reset(xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr));
  if (!display.connection || xcb_connection_has_error(display.connection.get())) {
    return std::unexpected("cannot connect to the X display " + (displayName.empty() ? "$DISPLAY" : displayName));
  }
  display.screen = xcb_setup_roots_iterator(xcb_get_setup(display.connection.get())).data;
  if (!display.screen) return std::unexpected("the X display has no screen");
  return display;
}

bool hasRandrMonitors(xcb_connection_t* connection) {
  const auto* extension = xcb_get_extension_data(connection, &xcb_randr_id);
  if (!extension || !extension->present) return false;
  auto* version = xcb_randr_query_version_reply(connection, xcb_randr_query_version(connection, 1, 5), nullptr);
  const bool monitors = version && (version->major_version > 1 || version->minor_version >= 5);
  std::free(version);
  return monitors;
}

std::expected<std::vector<X11Monitor>, std::string> listMonitors(xcb_connection_t* connection, xcb_screen_t* screen) {
  std::vector<X11Monitor> monitors;
  if (hasRandrMonitors(connection)) {
    auto* reply =
        xcb_randr_get_monitors_reply(connection, xcb_randr_get_monitors(connection, screen->root, 1), nullptr);
    if (reply) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
        const auto* info = it.data;
        monitors.push_back({info->name, info->x, info->y, info->width, info->height, info->primary != 0});
      }
      std::free(reply);
    }
  }
  if (xcb_connection_has_error(connection)) return std::unexpected(connectionErrorText(connection));
  if (monitors.empty()) {
    monitors.push_back({kWholeScreenDisplayID, 0, 0, screen->width_in_pixels, screen->height_in_pixels, true});
  }
  return monitors;
}

std::string connectionErrorText(xcb_connection_t* connection) {
  return "X connection lost (" + std::to_string(xcb_connection_has_error(connection)) + ")";
}

}  // namespace qel::platform::screen
