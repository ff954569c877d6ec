/*
 * Wraps one relay publisher library handle and reports its state changes as QUICRelayState values.
 * create() obtains the handle and registers the bridge itself as callback context, so a library
 * callback travels through the static trampoline into handleState, which maps the byte and calls
 * the current handler. The handler slot is the only state guarded by the mutex; connect, send,
 * disconnect and stats go straight to the library with the handle.
 */
#include "transport/native/native_relay_publisher_bridge.hpp"

#include <utility>

#include "qel_native_relay_publisher.h"

namespace qel::transport {

QUICRelayState quicRelayStateFromLibrary(std::uint8_t stateByte) {
  switch (stateByte) {
    case NATIVE_RELAY_PUBLISHER_DISCONNECTED: return QUICRelayState::disconnected;
    case NATIVE_RELAY_PUBLISHER_CONNECTING: return QUICRelayState::connecting;
    case NATIVE_RELAY_PUBLISHER_AUTHENTICATING: return QUICRelayState::authenticating;
    case NATIVE_RELAY_PUBLISHER_CONNECTED: return QUICRelayState::connected;
    case NATIVE_RELAY_PUBLISHER_FAILED: return QUICRelayState::failed;
    default: return QUICRelayState::disconnected;
  }
}

std::shared_ptr<NativeRelayPublisherBridge> NativeRelayPublisherBridge::create() {
  auto* handle = native_relay_publisher_create();
  // Stopping here keeps a null handle out of the constructor, which is why the other methods pass
  // handle_ on without checking it.
  if (handle == nullptr) return nullptr;
  std::shared_ptr<NativeRelayPublisherBridge> bridge(new NativeRelayPublisherBridge(handle));
  // The bridge's own address, not a reference: see the header.
  native_relay_publisher_set_state_callback(handle, &NativeRelayPublisherBridge::stateTrampoline, bridge.get());
  return bridge;
}

NativeRelayPublisherBridge::~NativeRelayPublisherBridge() {
  // The handler and mutex are still alive here, because members are destroyed only after the
  // destructor body, so callbacks caused by the disconnect can still be delivered.
  native_relay_publisher_disconnect(handle_);
  // Waits for a callback that is running: after this, none can reach us.
  native_relay_publisher_clear_callbacks(handle_);
  native_relay_publisher_destroy(handle_);
}

void NativeRelayPublisherBridge::stateTrampoline(void* context, std::uint8_t state, const char* message) {
  if (context == nullptr) return;
  static_cast<NativeRelayPublisherBridge*>(context)->handleState(state, message);
}

void NativeRelayPublisherBridge::handleState(std::uint8_t state, const char* message) {
  std::optional<std::string> text;
  if (message != nullptr) text.emplace(message);
  StateHandler handler;
  {
    const std::lock_guard lock(mutex_);
    // Calling a copy after unlocking lets the handler call setOnStateChange itself without
    // deadlocking, and keeps the running function alive if another thread replaces it meanwhile.
    handler = onStateChange_;
  }
  if (handler) handler(quicRelayStateFromLibrary(state), text);
}

NativeRelayPublisherBridge::StateHandler NativeRelayPublisherBridge::onStateChange() const {
  const std::lock_guard lock(mutex_);
  return onStateChange_;
}

void NativeRelayPublisherBridge::setOnStateChange(StateHandler handler) {
  // The old handler is destroyed after the lock is released.
  const std::lock_guard lock(mutex_);
  // The old handler ends up in the parameter, which outlives the local lock.
  std::swap(onStateChange_, handler);
}

std::int32_t NativeRelayPublisherBridge::connect(const std::string& relayURL, const std::string& token,
                                                 const std::string& roomName, std::size_t queueCapacity) {
  return native_relay_publisher_connect(handle_, relayURL.c_str(), token.c_str(), roomName.c_str(), queueCapacity);
}

bool NativeRelayPublisherBridge::send(std::span<const std::uint8_t> record) {
  if (record.empty()) return false;
  return native_relay_publisher_send(handle_, record.data(), record.size());
}

void NativeRelayPublisherBridge::disconnect() { native_relay_publisher_disconnect(handle_); }

NativeRelayPublisherSnapshot NativeRelayPublisherBridge::stats() const {
  NativeRelayPublisherSnapshot snapshot;
  NativeRelayPublisherStats raw{};
  if (!native_relay_publisher_get_stats(handle_, &raw)) {
    // Set explicitly because a fresh snapshot says disconnected, which would hide that the query
    // failed.
    snapshot.state = QUICRelayState::failed;
    return snapshot;
  }
  snapshot.state = quicRelayStateFromLibrary(raw.state);
  snapshot.framesSent = raw.framesSent;
  copyNativeRelayCounters(snapshot, raw);
  return snapshot;
}

}  // namespace qel::transport
