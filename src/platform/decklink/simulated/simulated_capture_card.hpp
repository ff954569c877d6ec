// An input-only card for the simulated DeckLink, "Capture Sim": SDI input
// with format detection, a locked signal and two-channel sound, in the
// progressive 25 frames/s modes it is given. A SimulatedInputSignal plays
// on it.
//
// Thread note: plain values.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/decklink/input_port.hpp"
#include "platform/decklink/simulated/simulated_deck_link.hpp"

namespace qel::platform::decklink {

inline SimulatedMode progressive25(std::int64_t code, const char* name, std::int64_t width, std::int64_t height) {
  return {code, name, width, height, 1000, 25000, kFieldDominanceProgressive};
}

inline SimulatedDeviceDescription simulatedCaptureCard(std::vector<SimulatedMode> modes) {
  SimulatedDeviceDescription card;
  card.displayName = "Capture Sim";
  card.modelName = "Capture Sim";
  card.persistentID = 0x61;
  card.hasOutput = false;
  card.hasInput = true;
  card.maximumAudioChannels = 2;
  card.attributes[item::kVideoInputConnections] = {1, false};
  card.attributes[item::kSupportsInputFormatDetection] = {1, false};
  card.configuration[item::kVideoInputConnection] = {1, false};
  card.status[item::kVideoInputSignalLocked] = {1, false};
  card.modes = std::move(modes);
  return card;
}

}  // namespace qel::platform::decklink
