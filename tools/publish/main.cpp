// qel_publish: the development publisher as a program (see publisher.hpp
// and --help). One status line a second on standard output; errors as one
// line on standard error; exit status 0, 1 (relay or encoder failure) or 2
// (bad arguments).
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "publisher.hpp"

// x265 3.5 keeps some of its allocations until the process ends; in a
// sanitizer build they are no leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

namespace {

qel::publish::Publisher* runningPublisher = nullptr;

extern "C" void stopOnSignal(int) {
  // Only the atomic store happens here: stop() sets a flag the run checks.
  if (runningPublisher != nullptr) runningPublisher->stop();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qel::publish;
  std::vector<std::string> arguments(argv + 1, argv + argc);
  auto commandLine = parseCommandLine(arguments);
  if (!commandLine) {
    std::fprintf(stderr, "qel_publish: %s\n", commandLine.error().message.c_str());
    return commandLine.error().exitStatus;
  }
  if (commandLine->help) {
    std::fputs(helpText().c_str(), stdout);
    return 0;
  }
  const bool quiet = commandLine->options->quiet;
  spdlog::set_level(spdlog::level::from_str(commandLine->options->logLevel));
  PublisherHooks hooks;
  if (!quiet) {
    hooks.onStatus = [](const PublishStatus& status) {
      std::printf("%s\n", statusLine(status).c_str());
      std::fflush(stdout);
    };
    hooks.onEvent = [](const std::string& line) {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    };
  }
  auto publisher = Publisher::create(std::move(*commandLine->options), std::move(hooks));
  if (!publisher) {
    std::fprintf(stderr, "qel_publish: %s\n", publisher.error().message.c_str());
    return publisher.error().exitStatus;
  }
  runningPublisher = publisher->get();
  std::signal(SIGINT, stopOnSignal);
  std::signal(SIGTERM, stopOnSignal);
  const auto result = (*publisher)->run();
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  runningPublisher = nullptr;
  if (!result) {
    std::fprintf(stderr, "qel_publish: %s\n", result.error().message.c_str());
    return result.error().exitStatus;
  }
  if (!quiet) std::printf("%s\n", statusLine((*publisher)->status()).c_str());
  return 0;
}
