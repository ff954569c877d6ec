/*
 * Chooses the user's text for a failure from its kind alone, and reads the stored message only for
 * the kinds that carry one.
 */
#include "capture/decklink/decklink_output_error.hpp"

namespace qel::capture {

std::string DeckLinkOutputError::description() const {
  switch (kind) {
    case Kind::formatMismatch:
    case Kind::startFailed:
    case Kind::scheduleFailed: return message;
    case Kind::deviceNotFound: return "No DeckLink output device was found";
    case Kind::outputNotSupported: return "The selected DeckLink output is not supported";
    case Kind::queueFull: return "The DeckLink output queue is full";
    case Kind::alreadyRunning: return "DeckLink output is already running";
    case Kind::deviceBusy:
      return "DeckLink device is busy in another output window. Stop that output before selecting this device.";
  }
  // Reached only when kind holds a value outside the enumerators, since each case above returns.
  return {};
}

}  // namespace qel::capture
