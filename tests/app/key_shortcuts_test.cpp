// The main window's single-key shortcuts as a table: every key in each kind
// of room and under the conditions that matter, with the action, the
// animation and whether the press is consumed; the order of judgement
// (other windows, text entry, Escape, modifiers); the layout cycle; and the
// marker's timecode taken at the press.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/window/key_shortcuts.hpp"

namespace qel::app {
namespace {

using A = ShortcutAction;
using namespace std::chrono_literals;

// Here none stands for a state whose room type has not been set, which is not the same as a room
// of another kind.
enum class Room { none, colour, editorial };

const char* roomName(Room room) {
  switch (room) {
    case Room::none: return "no room";
    case Room::colour: return "colour";
    case Room::editorial: return "editorial";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets a compiler
  // warn when a new room has no name.
  return "?";
}

// Sets the room type and nothing else; conferencing, permission and the live programme are up to
// each case.
PlayerUiState inRoom(Room room) {
  PlayerUiState state;
  if (room == Room::colour) state.roomType = core::SessionType::colour;
  if (room == Room::editorial) state.roomType = core::SessionType::editorial;
  return state;
}

// The remaining fields keep their defaults, which describe a plain press in the main window: no
// modifiers, no text entry, not Escape.
KeyPress key(std::string text) { return {.text = std::move(text)}; }

// The marker timecode is empty, so a sendMarker outcome built here matches only when the state has
// no live timecode. The timecode test checks its fields one by one instead.
ShortcutOutcome consumed(A action, std::optional<double> seconds = std::nullopt) {
  return {.action = action, .animationSeconds = seconds, .consumed = true, .markerTimecode = std::nullopt};
}
const ShortcutOutcome kPassed{};
// Neither outcome does anything, but they differ in who gets the key: a passed press goes on to
// other handlers, a swallowed one stops here.
const ShortcutOutcome kSwallowed = consumed(A::none);

TEST(KeyShortcuts, TheWindowKeysActTheSameInEveryRoom) {
  struct Case {
    std::string key;
    ShortcutOutcome outcome;
  };
  // Both "h" and the comma toggle the inspector, but only the comma is animated, so the outcomes
  // are not interchangeable. Text of more than one character is not a shortcut, even when it
  // repeats one: "ss" passes.
  const std::vector<Case> cases = {
      {"s", consumed(A::toggleStatistics, 0.15)},     {"S", consumed(A::toggleStatistics, 0.15)},
      {"w", consumed(A::toggleScopes, 0.15)},         {",", consumed(A::toggleInspector, 0.2)},
      {"h", consumed(A::toggleInspector)},            {"a", consumed(A::toggleAudioMeters, 0.15)},
      {"f", consumed(A::toggleExpanded)},             {"x", kPassed},
      {"ss", kPassed},
  };
  for (Room room : {Room::none, Room::colour, Room::editorial}) {
    for (const Case& c : cases) {
      KeyPress press = key(c.key);
      // A capital S comes from a press with Shift held, so the flag is set to match; Shift must
      // not stop the window keys.
      press.shift = c.key == "S";
      EXPECT_EQ(judgeKeyPress(press, inRoom(room), {}), c.outcome) << roomName(room) << " key " << c.key;
    }
  }
}

// Shift is kept apart from the key text because the two can disagree: one row sends a lower-case
// "m" with Shift held and still expects the microphone.
struct RoomCase {
  const char* name;
  Room room;
  std::string key;
  bool shift = false;
  std::function<void(PlayerUiState&)> setUp;
  ShortcutOutcome outcome;
};

TEST(KeyShortcuts, TheEditorialKeysFollowTheRoomAndItsConditions) {
  // Sets both flags, as in a running call. The next helper sets only the first, which is enough
  // for chat but not for the camera, the microphone or screen sharing.
  auto conferencing = [](PlayerUiState& s) {
    s.isConferencingAvailable = true;
    s.isConferencingEnabled = true;
  };
  auto available = [](PlayerUiState& s) { s.isConferencingAvailable = true; };
  // Drawing on the live programme needs both flags; two rows at the end of the table set one each
  // and expect the key to pass.
  auto live = [](PlayerUiState& s) {
    s.isShowingLiveProgramme = true;
    s.canPublishEditorialData = true;
  };
  auto nothing = [](PlayerUiState&) {};
  // The rows outside editorial rooms are set up with all that the same key needs in an editorial
  // room, so the room is the only reason for their result. For example, "colour d" has a live
  // programme and permission and still passes.
  const std::vector<RoomCase> cases = {
      // Outside editorial rooms D, C and M pass; P, L, V and E are swallowed.
      {"colour d", Room::colour, "d", false, live, kPassed},
      {"colour c", Room::colour, "c", false, conferencing, kPassed},
      {"colour m", Room::colour, "m", false, conferencing, kPassed},
      {"colour shift-m", Room::colour, "M", true, conferencing, kPassed},
      {"colour p", Room::colour, "p", false, conferencing, kSwallowed},
      {"colour l", Room::colour, "l", false, conferencing, kSwallowed},
      {"colour v", Room::colour, "v", false, conferencing, kSwallowed},
      {"colour e", Room::colour, "e", false, conferencing, kSwallowed},
      {"no room d", Room::none, "d", false, live, kPassed},
      {"no room c", Room::none, "c", false, conferencing, kPassed},
      {"no room m", Room::none, "m", false, nothing, kPassed},
      {"no room p", Room::none, "p", false, nothing, kSwallowed},
      {"no room l", Room::none, "l", false, nothing, kSwallowed},
      {"no room v", Room::none, "v", false, conferencing, kSwallowed},
      {"no room e", Room::none, "e", false, conferencing, kSwallowed},
      // Editorial, conferencing not enabled (but available).
      {"p", Room::editorial, "p", false, nothing, consumed(A::toggleParticipants, 0.15)},
      {"l", Room::editorial, "l", false, nothing, consumed(A::nextLayout)},
      {"v without the call", Room::editorial, "v", false, available, kSwallowed},
      {"e without the call", Room::editorial, "e", false, available, kSwallowed},
      {"shift-m without the call", Room::editorial, "M", true, available, kPassed},
      {"c available", Room::editorial, "c", false, available, consumed(A::openChat)},
      {"c not available", Room::editorial, "c", false, nothing, kPassed},
      // Editorial, in the call.
      {"v", Room::editorial, "v", false, conferencing, consumed(A::toggleCamera)},
      {"e", Room::editorial, "e", false, conferencing, consumed(A::toggleScreenShare)},
      {"shift-m", Room::editorial, "M", true, conferencing, consumed(A::toggleMicrophone)},
      {"shift-lower-m", Room::editorial, "m", true, conferencing, consumed(A::toggleMicrophone)},
      {"m", Room::editorial, "m", false, nothing, consumed(A::sendMarker)},
      // Drawing: the shared frame first, then the live programme with
      // permission, else passed.
      {"d on a drawable frame", Room::editorial, "d", false,
       [](PlayerUiState& s) { s.review.canDrawOnSharedFrame = true; }, consumed(A::toggleReviewDrawing)},
      {"d on a drawable frame beats live", Room::editorial, "d", false,
       [live](PlayerUiState& s) {
         live(s);
         s.review.canDrawOnSharedFrame = true;
       },
       consumed(A::toggleReviewDrawing)},
      {"d live with permission", Room::editorial, "d", false, live, consumed(A::toggleLiveDrawing, 0.15)},
      {"d live without permission", Room::editorial, "d", false,
       [](PlayerUiState& s) { s.isShowingLiveProgramme = true; }, kPassed},
      {"d with permission, not live", Room::editorial, "d", false,
       [](PlayerUiState& s) { s.canPublishEditorialData = true; }, kPassed},
  };
  // The room is set first and the row's setup runs on top of it, with a default window: no
  // inspector open and no filled screen.
  for (const RoomCase& c : cases) {
    PlayerUiState state = inRoom(c.room);
    c.setUp(state);
    KeyPress press = key(c.key);
    press.shift = c.shift;
    EXPECT_EQ(judgeKeyPress(press, state, {}), c.outcome) << c.name;
  }
}

TEST(KeyShortcuts, EscapeClosesTheInspectorThenLeavesAFilledScreenThenPasses) {
  struct Case {
    const char* name;
    KeyPress press;
    ShortcutWindow window;
    ShortcutOutcome outcome;
  };
  const KeyPress escape{.isEscape = true, .text = "\x1b"};
  KeyPress controlEscape = escape;
  controlEscape.control = true;
  // Escape is recognised by its flag, so a press that carries no text must act the same.
  KeyPress bareEscape{.isEscape = true};  // no text at all
  // One press does one thing: with the inspector open on a filled screen only the inspector
  // closes, and leaving the screen takes a second press. Control shows where modifiers are judged.
  // It does not stop the inspector from closing, but it does stop Escape from leaving the filled
  // screen.
  const std::vector<Case> cases = {
      {"inspector open", escape, {.showSettings = true, .fillsScreen = true}, consumed(A::closeInspector)},
      {"inspector open, Control held", controlEscape, {.showSettings = true}, consumed(A::closeInspector)},
      {"filling", escape, {.fillsScreen = true}, consumed(A::leaveFilledScreen)},
      {"filling, no text", bareEscape, {.fillsScreen = true}, consumed(A::leaveFilledScreen)},
      {"filling, Control held", controlEscape, {.fillsScreen = true}, kPassed},
      {"normal window", escape, {}, kPassed},
  };
  for (const Case& c : cases) EXPECT_EQ(judgeKeyPress(c.press, inRoom(Room::editorial), c.window), c.outcome) << c.name;
}

TEST(KeyShortcuts, OtherWindowsTextEntryAndCommandModifiersPass) {
  // Starts from a plain "s", which would toggle the statistics, so the one change made by each row
  // is what makes the press pass. Rows that swap the text use other keys that act without a
  // modifier.
  auto with = [](std::function<void(KeyPress&)> change) {
    KeyPress press = key("s");
    change(press);
    return press;
  };
  const std::vector<std::pair<const char*, KeyPress>> passing = {
      {"another window", with([](KeyPress& p) { p.inHostWindow = false; })},
      {"text entry", with([](KeyPress& p) { p.textEntryFocused = true; })},
      {"Control-S", with([](KeyPress& p) { p.control = true; })},
      {"Alt-W", with([](KeyPress& p) {
         p.alt = true;
         p.text = "w";
       })},
      {"Meta-A", with([](KeyPress& p) {
         p.meta = true;
         p.text = "a";
       })},
  };
  for (const auto& [name, press] : passing) EXPECT_EQ(judgeKeyPress(press, inRoom(Room::editorial), {}), kPassed) << name;

  // Text entry keeps Escape even with the inspector open.
  KeyPress escape{.textEntryFocused = true, .isEscape = true, .text = "\x1b"};
  EXPECT_EQ(judgeKeyPress(escape, inRoom(Room::editorial), {.showSettings = true, .fillsScreen = true}), kPassed);
}

TEST(KeyShortcuts, FourLayoutStepsReturnToTheFirst) {
  const std::vector<PlayerLayoutMode> order = {PlayerLayoutMode::verticalPanel, PlayerLayoutMode::horizontalStrip,
                                               PlayerLayoutMode::grid, PlayerLayoutMode::spotlight};
  // The modulo makes the last mode lead back to the first: index 3 gives (3 + 1) % 4 = 0, so
  // spotlight is followed by verticalPanel.
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(nextLayoutMode(order[i]), order[(i + 1) % order.size()]);
    PlayerLayoutMode mode = order[i];
    // Four steps must close the circle from any starting mode. A mode added to the cycle changes
    // both this number and the list above.
    for (int step = 0; step < 4; ++step) mode = nextLayoutMode(mode);
    EXPECT_EQ(mode, order[i]);
  }
}

TEST(KeyShortcuts, TheMarkerCarriesTheTimecodeLiveAtThePress) {
  PlayerUiState state = inRoom(Room::editorial);
  state.currentTimecodeDisplay = "01:00:00:12";
  // The instants are fixed offsets from the clock's origin, press at 10 s and expiry at 12 s, so
  // the result does not depend on when or how fast the test runs.
  const auto press = platform::ContinuousClock::time_point{} + 10s;
  state.timecodeExpiry = press + 2s;

  const ShortcutOutcome fresh = judgeKeyPress(key("m"), state, {.now = press});
  EXPECT_EQ(fresh.action, A::sendMarker);
  EXPECT_EQ(fresh.markerTimecode, "01:00:00:12");
  // The timecode comes from the outcome of the press and not from the state, so a later change of
  // the display cannot alter the marker.
  EXPECT_EQ(markerRequest(fresh.markerTimecode),
            (ChatSendRequest{.text = "Marker", .timecode = "01:00:00:12", .isMarker = true, .markerColor = "yellow"}));

  // The time now equals the expiry exactly, 12 s, and the timecode is already out of date: it is
  // valid only before that instant. The marker is still sent, just without a timecode.
  const ShortcutOutcome expired = judgeKeyPress(key("m"), state, {.now = press + 2s});
  EXPECT_EQ(expired.action, A::sendMarker);
  EXPECT_TRUE(expired.consumed);
  EXPECT_EQ(expired.markerTimecode, std::nullopt);
  // With no expiry the timecode is not used either, although its text is still in the state.
  state.timecodeExpiry.reset();
  EXPECT_EQ(judgeKeyPress(key("m"), state, {.now = press}).markerTimecode, std::nullopt);
}

}  // namespace
}  // namespace qel::app
