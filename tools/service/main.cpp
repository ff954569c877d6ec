// qel_service: the local service program (see --help).
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/runtime/log.hpp"
#include "service/local_service.hpp"
#include "service/room_notice_sender.hpp"
#include "service/service_command_line.hpp"

int main(int argc, char** argv) {
  using namespace qel;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  auto command = service::parseServiceCommandLine(arguments);
  if (!command) {
    std::fprintf(stderr, "qel_service: %s\n", command.error().c_str());
    return 2;
  }
  if (command->action == service::ServiceCommand::Action::help) {
    std::fputs(service::serviceUsage().c_str(), stdout);
    return 0;
  }
  spdlog::set_level(command->logLevel);
  // Players hear of a review change at once, not at their next poll.
  if (command->options.roomService) {
    command->options.reviewNotifier = service::RoomNoticeSender::notifier(*command->options.roomService);
  }

  // The signals are taken by sigwait below, never by a handler: blocked
  // here, before any thread starts, every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A client that goes away mid-reply must not end the program.
  std::signal(SIGPIPE, SIG_IGN);

  auto service = service::LocalService::start(std::move(command->options));
  if (!service) {
    std::fprintf(stderr, "qel_service: %s\n", service.error().c_str());
    return 1;
  }
  for (auto& [endpoint, fault] : command->faults) (*service)->addFault(endpoint, std::move(fault));
  std::printf("qel_service: listening on %s, relay tokens in %s\n", (*service)->baseURL().c_str(),
              (*service)->tokenFile().c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  platform::logger("qel.service")->info("signal {}: shutting down", signal);
  (*service)->stop();
  service->reset();
  return 0;
}
