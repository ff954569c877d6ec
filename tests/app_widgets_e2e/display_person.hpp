// A person at the X display, for the program's window end to end: moves the
// pointer, clicks and types through the server's test extension (XTEST), so
// that every event reaches the program as a hand's would, the window
// manager's share included; and finds a program's top-level window and
// reads its frame back from the server.
//
// Threads: one test thread; its own connection to $DISPLAY.
#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>

#include <QtCore/QPoint>
#include <QtCore/QRect>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qel::app::test {

// X keysyms the tests type.
namespace keysym {
inline constexpr std::uint32_t comma = 0x2c;
inline constexpr std::uint32_t c = 0x63;
inline constexpr std::uint32_t d = 0x64;
inline constexpr std::uint32_t f = 0x66;
inline constexpr std::uint32_t l = 0x6c;
inline constexpr std::uint32_t m = 0x6d;
inline constexpr std::uint32_t p = 0x70;
inline constexpr std::uint32_t q = 0x71;
inline constexpr std::uint32_t s = 0x73;
inline constexpr std::uint32_t escape = 0xff1b;
inline constexpr std::uint32_t down = 0xff54;
inline constexpr std::uint32_t enter = 0xff0d;
inline constexpr std::uint32_t shiftLeft = 0xffe1;
inline constexpr std::uint32_t controlLeft = 0xffe3;
}  // namespace keysym

class DisplayPerson {
 public:
  DisplayPerson();
  ~DisplayPerson();
  DisplayPerson(const DisplayPerson&) = delete;
  DisplayPerson& operator=(const DisplayPerson&) = delete;

  // The display answers and has the test extension.
  bool ready() const { return ready_; }

  // The shown top-level window of process `pid` titled `title`, if any;
  // any but `known` when given. Popups (menus, tool tips) do not count.
  std::optional<xcb_window_t> findWindow(pid_t pid, const std::string& title,
                                         std::optional<xcb_window_t> known = std::nullopt);
  // The window's rectangle on the screen; empty once it is gone.
  QRect frame(xcb_window_t window);
  // The frame of process `pid`'s window titled `title`, `window` being the
  // one known so far: Qt makes a window anew when the program makes it
  // frameless, so one that is gone is looked up again (and `window` kept).
  QRect frameOf(pid_t pid, const std::string& title, std::optional<xcb_window_t>& window);

  // The keys typed go to the window (or a window within it).
  bool holdsKeys(xcb_window_t window);

  void moveTo(QPoint at);
  // Presses and releases the left button at `at`.
  void click(QPoint at);
  // Two clicks at `at`, as fast as a hand makes a double-click.
  void doubleClick(QPoint at);
  // Presses the left button at the path's first point, moves through the
  // rest and lets go at the last.
  void drag(const std::vector<QPoint>& path);
  // Presses `key` with `held` held down, then lets go of all.
  void type(std::uint32_t key, const std::vector<std::uint32_t>& held = {});

 private:
  std::optional<xcb_window_t> search(xcb_window_t parent, pid_t pid, const std::string& title, int depth,
                                     std::optional<xcb_window_t> known);
  bool matches(xcb_window_t window, pid_t pid, const std::string& title);
  xcb_atom_t atom(const char* name);
  xcb_keycode_t keycode(std::uint32_t key);
  void fake(std::uint8_t type, std::uint8_t detail, QPoint at = {});
  // A round trip: the server has handled everything sent before.
  void sync();

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  bool ready_ = false;
};

}  // namespace qel::app::test
