// qel_player's command line, read before any window exists, so --help and
// mistakes are answered without a display.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/common.h>

namespace qel::tools {

extern const char* const kPlayerUsage;

struct PlayerOptions {
  std::optional<std::string> service;
  std::optional<std::string> roomKey;
  std::optional<std::string> streamCode;
  std::optional<std::string> password;
  bool connect = false;
  std::optional<std::int64_t> seconds;
  spdlog::level::level_enum logLevel = spdlog::level::warn;
};

// None: --help was asked for. Errors are one line for the user.
std::expected<std::optional<PlayerOptions>, std::string> parsePlayerOptions(const std::vector<std::string>& arguments);

}  // namespace qel::tools
