// The qel_room program's command line, read into server options (files
// named on it are read here too, so every mistake is reported before the
// service starts).
//
// Thread note: pure functions.
#pragma once

#include <spdlog/common.h>

#include <expected>
#include <string>
#include <vector>

#include "room/room_server_options.hpp"

namespace qel::room_server {

struct RoomCommand {
  enum class Action : std::uint8_t { run, help };

  Action action = Action::run;
  RoomServerOptions options;
  spdlog::level::level_enum logLevel = spdlog::level::info;
};

std::string roomUsage();

// `arguments` without the program name. Errors are one line, ready to print
// after "qel_room: ".
std::expected<RoomCommand, std::string> parseRoomCommandLine(const std::vector<std::string>& arguments);

// The admin secret of a file named by `flag`: its first line, without
// trailing spaces and line ends, at least 16 characters. Errors name the
// flag, never the secret.
std::expected<std::string, std::string> readAdminSecretFile(const std::string& flag, const std::string& path);

}  // namespace qel::room_server
