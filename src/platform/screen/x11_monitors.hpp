// The monitors of an X screen as RandR 1.5 lists them (its active ones),
// each named by its name atom; a server without RandR 1.5 has one monitor,
// the whole screen, numbered 1.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace qel::platform::screen {

// The number of the one monitor of a server without RandR monitors.
inline constexpr std::uint32_t kWholeScreenDisplayID = 1;

struct X11Monitor {
  std::uint32_t id = 0;  // the name atom, or kWholeScreenDisplayID
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool primary = false;
};

struct X11ConnectionClose {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using X11Connection = std::unique_ptr<xcb_connection_t, X11ConnectionClose>;

// A connection to the display (empty name: $DISPLAY) and its first screen.
struct X11Display {
  X11Connection connection;
  xcb_screen_t* screen = nullptr;
};
std::expected<X11Display, std::string> connectX11(const std::string& displayName);

// Monitors in the server's order. Error: the connection failed meanwhile.
std::expected<std::vector<X11Monitor>, std::string> listMonitors(xcb_connection_t* connection, xcb_screen_t* screen);

// Whether the server answers RandR 1.5 monitor requests.
bool hasRandrMonitors(xcb_connection_t* connection);

// "X connection lost (N)" for a connection in error.
std::string connectionErrorText(xcb_connection_t* connection);

}  // namespace qel::platform::screen
