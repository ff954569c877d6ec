/*
 * Drives an X display over a connection of its own: input goes out as XTEST events, and windows
 * are found and measured by asking the server. Pointer and key methods queue events through fake()
 * and end in sync(), which waits until the server has taken them; that says nothing of whether the
 * program has reacted, so callers have to wait for the effect. Queries are single round trips, and
 * a missing reply, as when a window vanishes in between, counts as "not found" or an empty result.
 * Nothing but ready() is of use when the constructor failed to reach the display or the extension.
 */
#include "app_widgets_e2e/display_person.hpp"

#include <xcb/xproto.h>
#include <xcb/xtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace qel::app::test {
namespace {

// xcb hands out replies from malloc, so they must go back through free() and not delete.
template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&free)>;

template <typename Reply>
ReplyPtr<Reply> owned(Reply* reply) {
  return ReplyPtr<Reply>(reply, &free);
}

// Openbox puts each client inside a frame of its own: two levels below the
// root are enough, four leave room for other managers.
constexpr int kSearchDepth = 4;

}  // namespace

DisplayPerson::DisplayPerson() {
  connection_ = xcb_connect(nullptr, nullptr);
  // xcb_connect() gives a connection object even on failure, so the error is asked for and not a
  // null pointer; `ready_` then stays false.
  if (xcb_connection_has_error(connection_)) return;
  root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
  // Without the extension there is no reply, which leaves `ready_` false.
  auto version = owned(xcb_test_get_version_reply(connection_, xcb_test_get_version(connection_, 2, 2), nullptr));
  ready_ = version != nullptr;
}

DisplayPerson::~DisplayPerson() {
  // A connection in error has to be disconnected as well, or its memory is lost.
  if (connection_) xcb_disconnect(connection_);
}

std::optional<xcb_window_t> DisplayPerson::findWindow(pid_t pid, const std::string& title,
                                                      std::optional<xcb_window_t> known) {
  if (!ready_) return std::nullopt;
  return search(root_, pid, title, kSearchDepth, known);
}

// Goes depth first, testing each child before what lies within it. A depth of 4 at the root
// reaches four levels below it. The server lists children from the bottom of the stack up, so
// among several matches on one level the lowest comes first.
std::optional<xcb_window_t> DisplayPerson::search(xcb_window_t parent, pid_t pid, const std::string& title, int depth,
                                                  std::optional<xcb_window_t> known) {
  auto tree = owned(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, parent), nullptr));
  if (!tree) return std::nullopt;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  for (int i = 0; i < count; ++i) {
    // Only `known` itself is passed over; its children are still searched. With no `known`, the
    // comparison holds for every child.
    if (children[i] != known && matches(children[i], pid, title)) return children[i];
    if (depth > 1) {
      if (auto found = search(children[i], pid, title, depth - 1, known)) return found;
    }
  }
  return std::nullopt;
}

bool DisplayPerson::matches(xcb_window_t window, pid_t pid, const std::string& title) {
  auto attributes =
      owned(xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr));
  // Popups (menus, tool tips) are no windows of their own to a person.
  if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE || attributes->override_redirect) return false;
  auto owner = owned(xcb_get_property_reply(
      connection_, xcb_get_property(connection_, 0, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1), nullptr));
  // One 32-bit value was asked for, so anything but 4 bytes means the property is absent or of
  // another form, and its value must not be read.
  if (!owner || xcb_get_property_value_length(owner.get()) != 4 ||
      *static_cast<const std::uint32_t*>(xcb_get_property_value(owner.get())) != static_cast<std::uint32_t>(pid))
    return false;
  auto name = owned(xcb_get_property_reply(
      connection_, xcb_get_property(connection_, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
      nullptr));
  if (!name) return false;
  const auto* text = static_cast<const char*>(xcb_get_property_value(name.get()));
  // The property's text has no closing zero, so its length has to come from the reply.
  return std::string(text, static_cast<std::size_t>(xcb_get_property_value_length(name.get()))) == title;
}

// Tries the known window first and searches only when its frame is empty. If the search fails too,
// `window` is left empty and so is the result, and the next call searches again.
QRect DisplayPerson::frameOf(pid_t pid, const std::string& title, std::optional<xcb_window_t>& window) {
  QRect found = window ? frame(*window) : QRect();
  if (found.isEmpty()) {
    window = findWindow(pid, title);
    if (window) found = frame(*window);
  }
  return found;
}

QRect DisplayPerson::frame(xcb_window_t window) {
  auto geometry = owned(xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr));
  if (!geometry) return {};
  // A window's own geometry is relative to its parent, here often the manager's frame, so its
  // origin is translated to the root to get a place on the screen.
  auto place = owned(xcb_translate_coordinates_reply(
      connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0), nullptr));
  if (!place) return {};
  return QRect(place->dst_x, place->dst_y, geometry->width, geometry->height);
}

bool DisplayPerson::holdsKeys(xcb_window_t window) {
  auto focus = owned(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  // Climbs from the focused window to its parents until it meets `window` or the root. A focus
  // that is no real window, such as PointerRoot, has no tree to query and ends in false.
  if (!focus) return false;
  // The focus may lie on the window or on a window within it.
  for (xcb_window_t at = focus->focus; at != XCB_NONE && at != root_;) {
    if (at == window) return true;
    auto tree = owned(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, at), nullptr));
    if (!tree) return false;
    at = tree->parent;
  }
  return false;
}

void DisplayPerson::moveTo(QPoint at) {
  fake(XCB_MOTION_NOTIFY, 0, at);
  sync();
}

void DisplayPerson::click(QPoint at) {
  moveTo(at);
  // Press and release each get a round trip, so the server has taken the press before the release
  // is sent.
  fake(XCB_BUTTON_PRESS, XCB_BUTTON_INDEX_1);
  sync();
  fake(XCB_BUTTON_RELEASE, XCB_BUTTON_INDEX_1);
  sync();
}

void DisplayPerson::doubleClick(QPoint at) {
  moveTo(at);
  // The four presses go out in one batch: the server stamps each with its
  // time as it takes it, so a test thread that loses its core between the
  // clicks cannot stretch them past the program's double-click interval.
  for (int i = 0; i < 2; ++i) {
    fake(XCB_BUTTON_PRESS, XCB_BUTTON_INDEX_1);
    fake(XCB_BUTTON_RELEASE, XCB_BUTTON_INDEX_1);
  }
  sync();
}

void DisplayPerson::drag(const std::vector<QPoint>& path) {
  // There is no point to press at. A path of one point is pressed and released in place.
  if (path.empty()) return;
  moveTo(path.front());
  fake(XCB_BUTTON_PRESS, XCB_BUTTON_INDEX_1);
  sync();
  // Each move is its own round trip: the program sees the stroke grow as a
  // hand's would, not one jump.
  for (std::size_t i = 1; i < path.size(); ++i) moveTo(path[i]);
  fake(XCB_BUTTON_RELEASE, XCB_BUTTON_INDEX_1);
  sync();
}

void DisplayPerson::type(std::uint32_t key, const std::vector<std::uint32_t>& held) {
  for (std::uint32_t modifier : held) fake(XCB_KEY_PRESS, keycode(modifier));
  fake(XCB_KEY_PRESS, keycode(key));
  fake(XCB_KEY_RELEASE, keycode(key));
  // Let go in reverse order: for Ctrl+Q, Ctrl goes down, Q down and up, and Ctrl up last, so the
  // key is struck and released under its modifiers.
  for (auto it = held.rbegin(); it != held.rend(); ++it) fake(XCB_KEY_RELEASE, keycode(*it));
  sync();
}

xcb_atom_t DisplayPerson::atom(const char* name) {
  // The 1 asks for an existing atom only. If no client has made it, the result is none, the
  // property query then fails, and matches() says no.
  auto reply = owned(xcb_intern_atom_reply(
      connection_, xcb_intern_atom(connection_, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
  return reply ? reply->atom : XCB_ATOM_NONE;
}

// Looks the keysym up in the server's current layout, a flat table of `perCode` entries for each
// keycode. With 7 entries per code and a lowest keycode of 8, index 3 starts at entry 21 and
// stands for keycode 11. Only the first entry is compared, so a symbol that needs Shift is not
// found by itself and gives 0.
xcb_keycode_t DisplayPerson::keycode(std::uint32_t key) {
  const xcb_setup_t* setup = xcb_get_setup(connection_);
  const int count = setup->max_keycode - setup->min_keycode + 1;
  auto mapping = owned(xcb_get_keyboard_mapping_reply(
      connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, static_cast<std::uint8_t>(count)),
      nullptr));
  if (!mapping) return 0;
  const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(mapping.get());
  const int perCode = mapping->keysyms_per_keycode;
  for (int code = 0; code < count; ++code) {
    if (symbols[code * perCode] == key) return static_cast<xcb_keycode_t>(setup->min_keycode + code);
  }
  return 0;
}

void DisplayPerson::fake(std::uint8_t type, std::uint8_t detail, QPoint at) {
  // Motion names the root so that `at` is a place on that screen, and its detail of 0 makes it
  // absolute. For buttons and keys the position has no effect: they happen where the pointer is.
  xcb_test_fake_input(connection_, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? root_ : XCB_NONE,
                      static_cast<std::int16_t>(at.x()), static_cast<std::int16_t>(at.y()), 0);
}

void DisplayPerson::sync() {
  // The focus itself is of no interest. Waiting for any reply flushes the queued requests, and the
  // server handles one client's requests in order, so the reply comes after all of them.
  auto reply = owned(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  (void)reply;
}

}  // namespace qel::app::test
