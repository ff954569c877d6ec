// qel_player's command line, read before any window exists, so --help and
// mistakes are answered without a display.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/viewer_options.hpp"

namespace qel::tools {

extern const char* const kPlayerUsage;

struct PlayerOptions : ViewerOptions {
  bool connect = false;
  std::optional<std::string> updateFeed;
};

// None: --help was asked for. Errors are one line for the user.
std::expected<std::optional<PlayerOptions>, std::string> parsePlayerOptions(const std::vector<std::string>& arguments);

}  // namespace qel::tools
