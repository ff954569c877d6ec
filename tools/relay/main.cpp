// qel_relay: the local media relay program (see --help).
#include <spdlog/spdlog.h>

#include <asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/runtime/log.hpp"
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

  // The first signal stops the relay and lets its connections end; a second
  // one leaves at once.
  asio::signal_set signals(loop.executor(), SIGINT, SIGTERM);
  bool stopping = false;
  std::function<void(const std::error_code&, int)> onSignal = [&](const std::error_code& error, int signal) {
    if (error) return;
    if (stopping) {
      loop.stop();
      return;
    }
    stopping = true;
    platform::logger("qel.relay")->info("signal {}: shutting down", signal);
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
