// qel_relay: the local media relay program (see --help).
#include <spdlog/spdlog.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/signalled_stop.hpp"
#include "platform/runtime/main_executor.hpp"
#include "relay/relay_command_line.hpp"
#include "relay/relay_server.hpp"

int main(int argc, char** argv) {
  using namespace qel;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  auto command = relay::parseRelayCommandLine(arguments);
  if (!command) {
    std::fprintf(stderr, "qel_relay: %s\n", command.error().c_str());
    return 2;
  }
  switch (command->action) {
    case relay::RelayCommand::Action::help: std::fputs(relay::relayUsage().c_str(), stdout); return 0;
    case relay::RelayCommand::Action::generateCertificate: {
      auto written = relay::writeDevelopmentCertificate(command->certificateDirectory);
      if (!written) {
        std::fprintf(stderr, "qel_relay: %s\n", written.error().c_str());
        return 1;
      }
      std::printf("wrote %s and relay-key.pem beside it\n", written->c_str());
      return 0;
    }
    case relay::RelayCommand::Action::run: break;
  }

  // Every logger in the program (the relay's and those of the layers under
  // it) is made at spdlog's global level, so this one setting covers them
  // all, including loggers made later.
  spdlog::set_level(command->logLevel);

  platform::MainExecutor loop;
  auto server = relay::RelayServer::start(loop, std::move(command->options));
  if (!server) {
    std::fprintf(stderr, "qel_relay: %s\n", server.error().c_str());
    return 1;
  }

  tools::runUntilSignalled(loop, "qel.relay", [&](std::function<void()> done) { (*server)->stop(std::move(done)); });
  server->reset();
  return 0;
}
