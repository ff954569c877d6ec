// qel_outputs: the professional outputs without a stream, for a developer
// at a card or an NDI runtime (and for the end-to-end tests, on the
// simulated card): list the cards, send the output test signal, run the
// output self-check, send a test source over NDI.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/tool_arguments.hpp"
#include "outputs/outputs_commands.hpp"
#include "outputs/outputs_options.hpp"
#include "outputs/simulated_outputs.hpp"
#include "outputs/stop_signals.hpp"
#include "platform/decklink/decklink_runtime.hpp"

namespace {

using namespace qel::tools::outputs;

int runCommand(const OutputsOptions& options, StopSignals& stop,
               const std::shared_ptr<qel::platform::decklink::SimulatedDeckLink>& simulated) {
  switch (options.command) {
    case Command::list:
      return listOutputs();
    case Command::testSignal:
      return runTestSignal(options, stop, simulated);
    case Command::selfcheck:
      return runSelfCheck();
    case Command::ndiTest:
      return runNDITest(options, stop);
    case Command::help:
      break;
  }
  std::fputs(kOutputsUsage, stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and
  // the signals reach only the waiting command.
  auto stop = StopSignals::block();
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const auto parsed = parseOutputsOptions(arguments);
  if (!parsed) {
    std::fprintf(stderr, "qel_outputs: %s\n", parsed.error().c_str());
    return 2;
  }
  if (auto level = qel::tools::logLevelOption("--log-level", parsed->logLevel)) spdlog::set_level(*level);

  if (!parsed->simulated) return runCommand(*parsed, stop, nullptr);
  auto simulated = makeSimulatedOutputs();
  const auto installation = qel::platform::decklink::DeckLinkRuntime::install(simulated);
  return runCommand(*parsed, stop, simulated);
}
