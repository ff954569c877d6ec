// The card that --simulated puts in place of the DeckLink API: one output
// card with the usual 720p, 1080p and 2160p modes and small 360p modes for
// tests, on a clock that follows real time.
#pragma once

#include <memory>

#include "platform/decklink/simulated/simulated_deck_link.hpp"

namespace qel::tools::outputs {

std::shared_ptr<platform::decklink::SimulatedDeckLink> makeSimulatedOutputs();

}  // namespace qel::tools::outputs
