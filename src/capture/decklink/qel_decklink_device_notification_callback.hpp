// The sink the DeckLink API calls on its own thread when a card arrives or
// leaves. It hands the card to the stored callable for that event and
// returns at once; nothing thrown inside reaches the API (an exception
// unwinding into the driver's thread would end the process).
//
// Threads: any; the callables are set at construction and never change.
#pragma once

#include <functional>
#include <memory>

#include "platform/decklink/device_port.hpp"

namespace qel::capture {

class QELDeckLinkDeviceNotificationCallback final : public platform::decklink::DeviceNotificationSink {
 public:
  using Handler = std::function<void(std::shared_ptr<platform::decklink::Device>)>;

  QELDeckLinkDeviceNotificationCallback(Handler arrived, Handler removed)
      : arrived_(std::move(arrived)), removed_(std::move(removed)) {}

  platform::decklink::DeckLinkResult DeckLinkDeviceArrived(
      std::shared_ptr<platform::decklink::Device> device) noexcept override;
  platform::decklink::DeckLinkResult DeckLinkDeviceRemoved(
      std::shared_ptr<platform::decklink::Device> device) noexcept override;

 private:
  const Handler arrived_;
  const Handler removed_;
};

}  // namespace qel::capture
