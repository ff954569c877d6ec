// qel_room: the development room service program (see --help).
#include <spdlog/spdlog.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/signalled_stop.hpp"
#include "platform/runtime/main_executor.hpp"
#include "room/room_command_line.hpp"
#include "room/room_server.hpp"

// Exits with 2 when the command line is wrong or the server cannot start, and with 0 after help or
// a signalled stop. The loop is declared before the server and outlives it.
int main(int argc, char** argv) {
  using namespace qel;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  auto command = room_server::parseRoomCommandLine(arguments);
  if (!command) {
    std::fprintf(stderr, "qel_room: %s\n", command.error().c_str());
    return 2;
  }
  if (command->action == room_server::RoomCommand::Action::help) {
    std::fputs(room_server::roomUsage().c_str(), stdout);
    return 0;
  }
  spdlog::set_level(command->logLevel);

  platform::MainExecutor loop;
  auto server = room_server::RoomServer::start(loop, std::move(command->options));
  if (!server) {
    std::fprintf(stderr, "qel_room: %s\n", server.error().c_str());
    return 2;
  }

  // The callback passes done on to stop() and does not wait itself; the server is destroyed only
  // after runUntilSignalled() has returned.
  tools::runUntilSignalled(loop, "qel.room", [&](std::function<void()> done) { (*server)->stop(std::move(done)); });
  server->reset();
  return 0;
}
