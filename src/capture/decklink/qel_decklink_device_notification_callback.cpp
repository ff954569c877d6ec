/*
 * Both API notifications run through one helper, which calls the stored callable and turns the
 * outcome into a result code: OK when it returns, fail when it is empty or throws. Failures are
 * logged with the event's name.
 */
#include "capture/decklink/qel_decklink_device_notification_callback.hpp"

#include <exception>

#include "platform/runtime/log.hpp"

namespace qel::capture {

namespace dl = platform::decklink;

namespace {

dl::DeckLinkResult callHandler(const QELDeckLinkDeviceNotificationCallback::Handler& handler, const char* event,
                               std::shared_ptr<dl::Device> device) noexcept {
  static const auto log = platform::logger("qel.capture.decklink");
  // Tested first because calling an empty std::function throws std::bad_function_call, which would
  // be logged below as a failure of the handler.
  if (!handler) {
    log->error("No handler for DeckLink device {}", event);
    return dl::kResultFail;
  }
  try {
    handler(std::move(device));
    return dl::kResultOk;
  } catch (const std::exception& error) {
    log->error("DeckLink device {} handler failed: {}", event, error.what());
  } catch (...) {
    log->error("DeckLink device {} handler failed", event);
  }
  return dl::kResultFail;
}

}  // namespace

dl::DeckLinkResult QELDeckLinkDeviceNotificationCallback::DeckLinkDeviceArrived(
    std::shared_ptr<dl::Device> device) noexcept {
  return callHandler(arrived_, "arrival", std::move(device));
}

dl::DeckLinkResult QELDeckLinkDeviceNotificationCallback::DeckLinkDeviceRemoved(
    std::shared_ptr<dl::Device> device) noexcept {
  return callHandler(removed_, "removal", std::move(device));
}

}  // namespace qel::capture
