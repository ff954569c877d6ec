// Keeps the list of present DeckLink cards: filled once from the API's
// iterator at construction, then by its arrival and removal notifications,
// and tells a delegate.
//
// Threads: the list has no lock. It changes on the construction thread
// (the first enumeration) and afterwards only on the main loop, where the
// notification sink posts what the API reports on its own thread; call
// getDevices() there. Without a main loop (a discovery that only
// enumerates) start() installs nothing.
#pragma once

#include <memory>
#include <vector>

#include "capture/decklink/qel_decklink_device.hpp"
#include "capture/decklink/qel_decklink_device_notification_callback.hpp"
#include "platform/decklink/device_port.hpp"

namespace qel::platform {
class RunLoop;
}

namespace qel::capture {

class QELDeckLinkDiscoveryDelegate {
 public:
  virtual ~QELDeckLinkDiscoveryDelegate() = default;
  virtual void deviceArrived(const QELDeckLinkDevice& device) { (void)device; }
  virtual void deviceRemoved(const QELDeckLinkDevice& device) { (void)device; }
};

class QELDeckLinkDiscovery : public std::enable_shared_from_this<QELDeckLinkDiscovery> {
 public:
  // `api` empty: no DeckLink API, an empty list. `mainLoop` (may be null)
  // must outlive the discovery.
  static std::shared_ptr<QELDeckLinkDiscovery> create(platform::RunLoop* mainLoop,
                                                      std::shared_ptr<platform::decklink::Api> api);
  // The process's API (DeckLinkRuntime).
  static std::shared_ptr<QELDeckLinkDiscovery> create(platform::RunLoop* mainLoop);

  ~QELDeckLinkDiscovery();
  QELDeckLinkDiscovery(const QELDeckLinkDiscovery&) = delete;
  QELDeckLinkDiscovery& operator=(const QELDeckLinkDiscovery&) = delete;

  void start();
  void stop();
  std::vector<QELDeckLinkDevice> getDevices() const { return devices_; }

  void setDelegate(std::weak_ptr<QELDeckLinkDiscoveryDelegate> delegate) { delegate_ = std::move(delegate); }

  void handleDeviceArrival(std::shared_ptr<platform::decklink::Device> deckLink);
  void handleDeviceRemoval(const std::shared_ptr<platform::decklink::Device>& deckLink);

 private:
  struct Token {};

 public:
  QELDeckLinkDiscovery(Token, platform::RunLoop* mainLoop, std::shared_ptr<platform::decklink::Api> api);

 private:
  void makeCallback();
  void enumerateExistingDevices();

  platform::RunLoop* mainLoop_;
  std::shared_ptr<platform::decklink::Api> api_;
  std::shared_ptr<platform::decklink::Discovery> discovery_;
  std::shared_ptr<QELDeckLinkDeviceNotificationCallback> callback_;
  std::vector<QELDeckLinkDevice> devices_;
  std::weak_ptr<QELDeckLinkDiscoveryDelegate> delegate_;
};

}  // namespace qel::capture
