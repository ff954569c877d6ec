// The commands of qel_outputs. Each returns the program's exit status: 0
// done, 1 the work failed (a check, the card, the runtime), 2 a wrong
// argument that only the card could tell (an unknown device or mode).
#pragma once

#include <memory>

#include "outputs/outputs_options.hpp"
#include "outputs/stop_signals.hpp"
#include "platform/decklink/simulated/simulated_deck_link.hpp"

namespace qel::tools::outputs {

int listOutputs();
// `simulated`: the card behind --simulated (for --record), else none.
int runTestSignal(const OutputsOptions& options, StopSignals& stop,
                  const std::shared_ptr<platform::decklink::SimulatedDeckLink>& simulated);
int runSelfCheck();
int runNDITest(const OutputsOptions& options, StopSignals& stop);

}  // namespace qel::tools::outputs
