// The object the DeckLink bridge tells about devices that arrive or leave.
// Each call reaches its handler when one is set and does nothing otherwise.
//
// Threads: deviceArrived / deviceRemoved come on the bridge's own thread;
// set the handlers before the discovery starts. A handler that touches view
// model state hops to the main loop itself.
#pragma once

#include <functional>

#include "capture/qel_decklink_device.hpp"

namespace qel::app {

class DeckLinkOutputDiscoveryObserver {
 public:
  std::function<void(const capture::QELDeckLinkDevice&)> onArrived;
  std::function<void(const capture::QELDeckLinkDevice&)> onRemoved;

  void deviceArrived(const capture::QELDeckLinkDevice& device) {
    if (onArrived) onArrived(device);
  }
  void deviceRemoved(const capture::QELDeckLinkDevice& device) {
    if (onRemoved) onRemoved(device);
  }
};

}  // namespace qel::app
