#include "player/player_options.hpp"

#include "common/tool_arguments.hpp"
#include "core/qel_local_automation.hpp"

namespace qel::tools {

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
  --seconds N         disconnect and end after N seconds
  --log-level LEVEL   trace, debug, info, warn (default), error or off
  --qel-automation    let local tools observe the player (also
                      QEL_AUTOMATION_ENABLED=1)
  --qel-automation-control
                      ... and drive it: start, stop, configure (also
                      QEL_AUTOMATION_CONTROL=1)
  --help              this text

It needs a display (X11). Without one, qel_play plays a room headless.
)";

std::expected<std::optional<PlayerOptions>, std::string> parsePlayerOptions(const std::vector<std::string>& arguments) {
  PlayerOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // Local automation reads its two switches from the command line itself.
    if (arguments[i] == core::kAutomationSwitch || arguments[i] == core::kAutomationControlSwitch) continue;
    std::string flag = arguments[i];
    std::optional<std::string> inlineValue;
    if (const auto equals = flag.find('='); flag.starts_with("--") && equals != std::string::npos) {
      inlineValue = flag.substr(equals + 1);
      flag.resize(equals);
    }
    if (flag == "--help" || flag == "-h") return std::optional<PlayerOptions>();
    if (flag == "--connect") {
      if (inlineValue) return std::unexpected("--connect takes no value");
      options.connect = true;
      continue;
    }
    const bool takesValue = flag == "--service" || flag == "--room-key" || flag == "--stream-code" ||
                            flag == "--password" || flag == "--seconds" || flag == "--log-level";
    if (!takesValue) return std::unexpected("unknown option \"" + flag + "\" (see --help)");
    if (!inlineValue && i + 1 >= arguments.size()) return std::unexpected(flag + " needs a value");
    const std::string text = inlineValue ? *inlineValue : arguments[++i];
    if (flag == "--service") {
      if (!text.starts_with("https://") && !text.starts_with("http://"))
        return std::unexpected("--service needs an http:// or https:// URL, not \"" + text + "\"");
      options.service = text;
    } else if (flag == "--room-key") {
      options.roomKey = text;
    } else if (flag == "--stream-code") {
      options.streamCode = text;
    } else if (flag == "--password") {
      options.password = text;
    } else if (flag == "--seconds") {
      auto seconds = wholeNumberOption<std::int64_t>(flag, text, 1, 86400);
      if (!seconds) return std::unexpected(seconds.error());
      options.seconds = *seconds;
    } else {
      auto level = logLevelOption(flag, text);
      if (!level) return std::unexpected(level.error());
      options.logLevel = *level;
    }
  }
  if (options.connect && (!options.roomKey || !options.streamCode))
    return std::unexpected("--connect needs --room-key and --stream-code (see --help)");
  return std::optional<PlayerOptions>(std::move(options));
}

}  // namespace qel::tools
