/*
 * Holds the help text and reads the command line in two passes. The first pass takes out
 * --update-feed and its value and collects everything else, in order, for parseViewerOptions,
 * which handles the options shared with other viewers and calls back for flags such as --connect.
 * The two results are then joined into one PlayerOptions, and the rule that spans several options
 * is checked last.
 */
#include "player/player_options.hpp"

#include <string_view>

#include "common/viewer_options.hpp"

namespace qel::tools {

// A const at namespace scope is normally private to its source file; the extern declaration in the
// included header is what lets main link to this one.
const char* const kPlayerUsage = R"(Usage: qel_player [options]

The QEL Player window. Enter a room key and stream code in the window, or
give them here. Closing the main window, SIGINT or SIGTERM disconnects,
then ends the program.

Options:
  --service URL       the service's base URL (https://...); default: the
                      setting "player.serviceURL", else the built-in one
  --room-key KEY      fill in the room key
  --stream-code CODE  fill in the stream code
  --password TEXT     fill in the room's password
  --connect           connect at once with what was filled in
  --update-feed URL   check for updates at this feed (https://...) in this
                      run; default: the setting "updateFeedURL", else the
                      built-in one
  --seconds N         disconnect and end after N seconds
  --log-level LEVEL   trace, debug, info, warn (default), error or off
  --qel-automation    let local tools observe the player (also
                      QEL_AUTOMATION_ENABLED=1)
  --qel-automation-control
                      ... and drive it: start, stop, configure (also
                      QEL_AUTOMATION_CONTROL=1)
  --help              this text

Keys in the window (letters do nothing while a text field has the focus):
  F                   expand the window to the largest 16:9 on the screen,
                      and back; Esc leaves it too
  S                   stream statistics over the picture
  W                   scopes
  A                   audio meters
  H or ,              the inspector; Esc closes it
  Ctrl+,              the inspector (Session Controls)
  Ctrl+Q              quit
In an editorial room:
  P                   participants
  L                   the next participant layout: column, strip, grid, PiP
  M                   a marker at the picture's timecode, in the chat
  C                   the chat, with the focus in its comment field
  D                   draw over the picture (or the shared frame)
  V, E, Shift+M       camera, screen share, microphone (in a call)
A double-click on the picture expands the window, and back.

It needs a display (X11). Without one, qel_play plays a room headless.
)";

// The result has three states: an error, a success holding no options when help was asked for, and
// a success holding options. A caller has to test the outer level before the inner one.
std::expected<std::optional<PlayerOptions>, std::string> parsePlayerOptions(const std::vector<std::string>& arguments) {
  // The player's own valued option; the rest are the viewers' common ones.
  std::optional<std::string> updateFeed;
  std::vector<std::string> common;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    std::optional<std::string> value;
    // Both spellings, "--update-feed=URL" and "--update-feed URL", end in the same check of the
    // value below.
    if (argument.starts_with("--update-feed=")) {
      value = argument.substr(std::string_view("--update-feed=").size());
    } else if (argument == "--update-feed") {
      if (i + 1 >= arguments.size()) return std::unexpected("--update-feed needs a value");
      value = arguments[++i];
    } else {
      common.push_back(argument);
      continue;
    }
    if (!value->starts_with("https://")) return std::unexpected("--update-feed needs an https:// URL, not \"" + *value + "\"");
    // When the option is repeated, the last value wins, though each one has to pass the check.
    updateFeed = std::move(value);
  }
  bool connect = false;
  // The callback claims --connect alone and writes the local through its reference capture, so
  // connect is final only once this call has returned.
  auto viewer = parseViewerOptions(common, [&](const std::string& flag) {
    if (flag != "--connect") return false;
    connect = true;
    return true;
  });
  if (!viewer) return std::unexpected(viewer.error());
  if (!*viewer) return std::optional<PlayerOptions>();
  // The common options fill the base class, which comes first in aggregate initialization. They
  // are moved out, so viewer is not to be read after this.
  PlayerOptions options{std::move(**viewer), connect, std::move(updateFeed)};
  // Tested once everything is parsed, so --connect may come before or after the two values it
  // needs. A password is not required.
  if (options.connect && (!options.roomKey || !options.streamCode))
    return std::unexpected("--connect needs --room-key and --stream-code (see --help)");
  return std::optional<PlayerOptions>(std::move(options));
}

}  // namespace qel::tools
