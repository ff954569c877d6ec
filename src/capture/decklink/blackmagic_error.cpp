/*
 * Maps each failure kind to its user text and to the numbered error that a source's start()
 * reports.
 */
#include "capture/decklink/blackmagic_error.hpp"

namespace qel::capture {

std::string BlackmagicError::description() const {
  switch (kind) {
    case Kind::captureStartFailed: return "Failed to start capture: " + reason;
    case Kind::noDeviceFound: return "No Blackmagic device found";
    case Kind::selectedInputUnavailable:
      return "The selected Blackmagic input is unavailable. Reconnect it or select another input.";
    case Kind::selectionRequired: return "Select your Blackmagic input again to confirm the device.";
    case Kind::deviceNotCapable: return "Device does not support capture";
    case Kind::bridgeNotAvailable: return "DeckLink bridge not available";
    case Kind::audioStartFailed: return "Failed to start audio capture";
  }
  // Reached only if kind holds a value outside the enum.
  return {};
}

core::SourceError BlackmagicError::sourceError() const {
  // The code follows the enum order: captureStartFailed is 0 and reports 1, audioStartFailed is 6
  // and reports 7, so reordering kinds changes reported codes.
  return core::SourceError{"BlackmagicError", static_cast<std::int64_t>(kind) + 1, description()};
}

}  // namespace qel::capture
