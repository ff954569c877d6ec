// Told by the output bridge of frames that came back late, dropped or
// flushed. Called on the card's completion thread.
#pragma once

#include "capture/base/bridge_error.hpp"

namespace qel::capture {

class QELDeckLinkOutputDevice;

class QELDeckLinkOutputDelegate {
 public:
  virtual ~QELDeckLinkOutputDelegate() = default;
  virtual void outputDeviceDidEncounterError(QELDeckLinkOutputDevice& device, const BridgeError& error) = 0;
};

}  // namespace qel::capture
