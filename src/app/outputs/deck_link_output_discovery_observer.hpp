// The player's delegate of its DeckLink discovery: told about devices that
// arrive or leave. Each call reaches its handler when one is set and does
// nothing otherwise.
//
// Threads: deviceArrived / deviceRemoved come on the main loop, where the
// discovery handles notifications; set the handlers before it starts.
#pragma once

#include <functional>

#include "capture/decklink/qel_decklink_device.hpp"
#include "capture/decklink/qel_decklink_discovery.hpp"

namespace qel::app {

class DeckLinkOutputDiscoveryObserver final : public capture::QELDeckLinkDiscoveryDelegate {
 public:
  std::function<void(const capture::QELDeckLinkDevice&)> onArrived;
  std::function<void(const capture::QELDeckLinkDevice&)> onRemoved;

  void deviceArrived(const capture::QELDeckLinkDevice& device) override {
    if (onArrived) onArrived(device);
  }
  void deviceRemoved(const capture::QELDeckLinkDevice& device) override {
    if (onRemoved) onRemoved(device);
  }
};

}  // namespace qel::app
