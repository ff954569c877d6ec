// qel_room: the development room service program (see --help).
#include <spdlog/spdlog.h>

#include <asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/runtime/log.hpp"
#include "platform/runtime/main_executor.hpp"
#include "room/room_command_line.hpp"
#include "room/room_server.hpp"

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

  // The first signal stops the service and lets its connections end; a
  // second one leaves at once.
  asio::signal_set signals(loop.executor(), SIGINT, SIGTERM);
  bool stopping = false;
  std::function<void(const std::error_code&, int)> onSignal = [&](const std::error_code& error, int signal) {
    if (error) return;
    if (stopping) {
      loop.stop();
      return;
    }
    stopping = true;
    platform::logger("qel.room")->info("signal {}: shutting down", signal);
    signals.async_wait(onSignal);
    (*server)->stop([&] {
      signals.cancel();
      loop.stop();
    });
  };
  signals.async_wait(onSignal);
  loop.run();
  server->reset();
  return 0;
}
