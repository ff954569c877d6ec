// The exported C functions of the relay publisher library. Each one is a
// thin wrapper over RelayPublisherHandle; no exception may cross into the
// caller, so every entry catches everything and answers as a failure would
// (a null handle, false, or the busy status for a connect that could not
// start).
#include <cstdint>
#include <memory>
#include <utility>

#include "lib/relay_publisher_handle.hpp"
#include "qel_native_relay_publisher.h"

namespace {

using Handle = qel::native::relay_publisher::RelayPublisherHandle;
using qel::native::relay_publisher::ConnectStatus;
using qel::native::relay_publisher::PublisherState;

// The codes the C++ side uses are the C header's, value for value.
static_assert(std::to_underlying(PublisherState::disconnected) == NATIVE_RELAY_PUBLISHER_DISCONNECTED);
static_assert(std::to_underlying(PublisherState::connecting) == NATIVE_RELAY_PUBLISHER_CONNECTING);
static_assert(std::to_underlying(PublisherState::authenticating) == NATIVE_RELAY_PUBLISHER_AUTHENTICATING);
static_assert(std::to_underlying(PublisherState::connected) == NATIVE_RELAY_PUBLISHER_CONNECTED);
static_assert(std::to_underlying(PublisherState::failed) == NATIVE_RELAY_PUBLISHER_FAILED);
// The connect codes have no C names, only the header's list in words.
static_assert(std::to_underlying(ConnectStatus::started) == 0);
static_assert(std::to_underlying(ConnectStatus::nullHandle) == -1);
static_assert(std::to_underlying(ConnectStatus::invalidUrl) == -2);
static_assert(std::to_underlying(ConnectStatus::invalidToken) == -3);
static_assert(std::to_underlying(ConnectStatus::invalidRoom) == -4);
static_assert(std::to_underlying(ConnectStatus::busy) == -5);

constexpr int32_t code(ConnectStatus status) { return std::to_underlying(status); }

// The C type is opaque: it only ever names one of our handles.
Handle* unwrap(RelayPublisherHandle* handle) { return reinterpret_cast<Handle*>(handle); }
RelayPublisherHandle* wrap(Handle* handle) { return reinterpret_cast<RelayPublisherHandle*>(handle); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) RelayPublisherHandle* native_relay_publisher_create(void) {
  try {
    return wrap(Handle::create().release());
  } catch (...) {
    return nullptr;
  }
}

__attribute__((visibility("default"))) void native_relay_publisher_set_state_callback(
    RelayPublisherHandle* handle, NativeRelayPublisherStateCallback callback, void* context) {
  if (handle == nullptr) return;
  try {
    unwrap(handle)->set_state_callback(callback, context);
  } catch (...) {}
}

__attribute__((visibility("default"))) int32_t native_relay_publisher_connect(RelayPublisherHandle* handle,
                                                                              const char* url, const char* token,
                                                                              const char* room, size_t queue_capacity) {
  if (handle == nullptr) return code(ConnectStatus::nullHandle);
  try {
    return code(unwrap(handle)->connect(url, token, room, queue_capacity));
  } catch (...) {
    // Only resource exhaustion gets here; no session was started.
    return code(ConnectStatus::busy);
  }
}

__attribute__((visibility("default"))) bool native_relay_publisher_send(RelayPublisherHandle* handle,
                                                                        const uint8_t* data, size_t length) {
  if (handle == nullptr) return false;
  try {
    return unwrap(handle)->send(data, length);
  } catch (...) {
    return false;
  }
}

__attribute__((visibility("default"))) bool native_relay_publisher_get_stats(RelayPublisherHandle* handle,
                                                                             NativeRelayPublisherStats* stats) {
  if (handle == nullptr || stats == nullptr) return false;
  *stats = unwrap(handle)->stats();
  return true;
}

__attribute__((visibility("default"))) void native_relay_publisher_disconnect(RelayPublisherHandle* handle) {
  if (handle == nullptr) return;
  try {
    unwrap(handle)->disconnect();
  } catch (...) {}
}

__attribute__((visibility("default"))) void native_relay_publisher_clear_callbacks(RelayPublisherHandle* handle) {
  if (handle == nullptr) return;
  try {
    unwrap(handle)->clear_callbacks();
  } catch (...) {}
}

__attribute__((visibility("default"))) void native_relay_publisher_destroy(RelayPublisherHandle* handle) {
  if (handle == nullptr) return;
  try {
    Handle::destroy(std::unique_ptr<Handle>(unwrap(handle)));
  } catch (...) {}
}

}  // extern "C"
