// The command line both viewer programs read (qel_play without a window,
// qel_player with one): where to join, for how long, and how much to log.
// Each program adds switches of its own that take no value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/common.h>

#include "common/tool_arguments.hpp"
#include "core/qel_automation_switches.hpp"

namespace qel::tools {

struct ViewerOptions {
  std::optional<std::string> service;
  std::optional<std::string> roomKey;
  std::optional<std::string> streamCode;
  std::optional<std::string> password;
  std::optional<std::int64_t> seconds;
  spdlog::level::level_enum logLevel = spdlog::level::warn;
};

// `takeSwitch(flag)` says whether `flag` is one of the program's own
// switches, and notes it. None: --help was asked for. Errors are one line
// for the user.
inline std::expected<std::optional<ViewerOptions>, std::string> parseViewerOptions(
    const std::vector<std::string>& arguments, const std::function<bool(const std::string&)>& takeSwitch) {
  ViewerOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // Local automation reads its two switches from the command line itself.
    if (arguments[i] == core::kAutomationSwitch || arguments[i] == core::kAutomationControlSwitch) continue;
    std::string flag = arguments[i];
    std::optional<std::string> inlineValue;
    if (const auto equals = flag.find('='); flag.starts_with("--") && equals != std::string::npos) {
      inlineValue = flag.substr(equals + 1);
      flag.resize(equals);
    }
    if (flag == "--help" || flag == "-h") return std::optional<ViewerOptions>();
    if (takeSwitch(flag)) {
      if (inlineValue) return std::unexpected(flag + " takes no value");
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
  return std::optional<ViewerOptions>(std::move(options));
}

}  // namespace qel::tools
