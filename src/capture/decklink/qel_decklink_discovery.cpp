/*
 * Builds the card list and keeps it current. create() constructs the object, makes the
 * notification callables and then lists the cards already present; start() installs the sink
 * afterwards. Notifications are posted to the main loop and take the same arrival path as
 * enumerated cards, so a card reported both ways is listed once. The delegate is told after the
 * list has changed.
 */
#include "capture/decklink/qel_decklink_discovery.hpp"

#include "platform/decklink/decklink_runtime.hpp"
#include "platform/runtime/log.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::capture {

namespace dl = platform::decklink;

namespace {

auto discoveryLog() {
  static const auto logger = platform::logger("qel.capture.decklink");
  return logger;
}

// Identity catches the same API object reported twice; the identifier catches one card reported
// through different objects. Two absent identifiers do not match, so cards without one are
// compared by identity alone.
bool isDuplicate(const QELDeckLinkDevice& listed, const QELDeckLinkDevice& candidate) {
  if (listed.deckLinkInstance()->identity() == candidate.deckLinkInstance()->identity()) return true;
  const auto& a = listed.deviceIdentifier();
  const auto& b = candidate.deviceIdentifier();
  return a && b && *a == *b;
}

}  // namespace

std::shared_ptr<QELDeckLinkDiscovery> QELDeckLinkDiscovery::create(platform::RunLoop* mainLoop,
                                                                   std::shared_ptr<dl::Api> api) {
  auto discovery = std::make_shared<QELDeckLinkDiscovery>(Token{}, mainLoop, std::move(api));
  // The callables hold the discovery weakly, which needs it shared first.
  discovery->makeCallback();
  // Runs before the caller can set a delegate, so cards found here are not announced and must be
  // read with getDevices().
  discovery->enumerateExistingDevices();
  return discovery;
}

std::shared_ptr<QELDeckLinkDiscovery> QELDeckLinkDiscovery::create(platform::RunLoop* mainLoop) {
  return create(mainLoop, dl::DeckLinkRuntime::api());
}

QELDeckLinkDiscovery::QELDeckLinkDiscovery(Token, platform::RunLoop* mainLoop, std::shared_ptr<dl::Api> api)
    : mainLoop_(mainLoop), api_(std::move(api)) {
  if (api_) discovery_ = api_->CreateDeckLinkDiscoveryInstance();
  if (!discovery_) discoveryLog()->warn("Failed to create DeckLink discovery instance");
}

QELDeckLinkDiscovery::~QELDeckLinkDiscovery() { stop(); }

void QELDeckLinkDiscovery::makeCallback() {
  if (!mainLoop_) return;
  // A task that runs after the discovery is gone finds the weak reference empty and does nothing.
  // A strong one would form a cycle through callback_ and keep the discovery alive.
  auto forward = [weak = weak_from_this(), loop = mainLoop_](bool arrival) {
    return [weak, loop, arrival](std::shared_ptr<dl::Device> device) {
      loop->post([weak, arrival, device = std::move(device)]() mutable {
        auto discovery = weak.lock();
        if (!discovery) return;
        if (arrival) {
          discovery->handleDeviceArrival(std::move(device));
        } else {
          discovery->handleDeviceRemoval(device);
        }
      });
    };
  };
  callback_ = std::make_shared<QELDeckLinkDeviceNotificationCallback>(forward(true), forward(false));
}

void QELDeckLinkDiscovery::start() {
  if (discovery_ && callback_) discovery_->InstallDeviceNotifications(callback_);
}

void QELDeckLinkDiscovery::stop() {
  if (discovery_) discovery_->UninstallDeviceNotifications();
}

void QELDeckLinkDiscovery::enumerateExistingDevices() {
  auto iterator = api_ ? api_->CreateDeckLinkIteratorInstance() : nullptr;
  if (!iterator) {
    discoveryLog()->warn("Failed to create DeckLink iterator");
    return;
  }
  // Moved from on each pass and filled again by Next(). A null device ends the loop even when the
  // result is OK.
  std::shared_ptr<dl::Device> deckLink;
  while (iterator->Next(deckLink) == dl::kResultOk && deckLink) handleDeviceArrival(std::move(deckLink));
}

void QELDeckLinkDiscovery::handleDeviceArrival(std::shared_ptr<dl::Device> deckLink) {
  if (!deckLink) return;
  QELDeckLinkDevice device(std::move(deckLink));
  for (const auto& listed : devices_) {
    if (isDuplicate(listed, device)) {
      discoveryLog()->info("Device already exists, skipping duplicate: {}", device.displayName());
      return;
    }
  }
  // Stored first, so getDevices() called from deviceArrived() already includes the card.
  devices_.push_back(device);
  discoveryLog()->info("Device added: {} (Total devices: {})", device.displayName(), devices_.size());
  if (auto delegate = delegate_.lock()) delegate->deviceArrived(device);
}

void QELDeckLinkDiscovery::handleDeviceRemoval(const std::shared_ptr<dl::Device>& deckLink) {
  if (!deckLink) return;
  for (auto at = devices_.begin(); at != devices_.end(); ++at) {
    if (at->deckLinkInstance()->identity() != deckLink->identity()) continue;
    // Copied because erase() destroys the listed element and the delegate still needs it.
    QELDeckLinkDevice removed = *at;
    devices_.erase(at);
    if (auto delegate = delegate_.lock()) delegate->deviceRemoved(removed);
    return;
  }
}

}  // namespace qel::capture
