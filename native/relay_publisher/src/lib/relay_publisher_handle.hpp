// What stands behind the relay publisher library's opaque handle: the
// library's own runtime and the Inner record it shares with its sessions.
//
// The exported C functions are thin wrappers over these members; the
// argument checks, status codes and state machine live here so the internal
// tests reach them too.
//
// Threads: every member may be called from any thread except destroy(),
// which must not run on one of the runtime's threads (it waits for them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/native_runtime.hpp"
#include "lib/inner.hpp"
#include "lib/session.hpp"
#include "qel_native_relay_publisher.h"
#include "transport/wire/native_transport_codes.hpp"

namespace qel::native::relay_publisher {

// Status codes of connect, as the C header lists them in words (0 started,
// -1 null handle, ...): the transport core's, which the exported function
// checks. directUnavailable is never returned here.
using ConnectStatus = transport::NativeConnectStatus;

inline constexpr const char* kShutdownThreadFailure =
    "qel_native_relay_publisher: failed to spawn runtime shutdown thread; leaking runtime";

class RelayPublisherHandle {
 public:
  // Null when the runtime cannot be built.
  static std::unique_ptr<RelayPublisherHandle> create();
  // Detaches the callback (waiting for running calls), stops the session,
  // shuts the runtime down on a thread of its own and waits for it, then
  // frees the handle. Reports nothing.
  static void destroy(std::unique_ptr<RelayPublisherHandle> handle);

  RelayPublisherHandle(const RelayPublisherHandle&) = delete;
  RelayPublisherHandle& operator=(const RelayPublisherHandle&) = delete;
  ~RelayPublisherHandle();

  void set_state_callback(StateCallback callback, void* context) { inner_->set_callback(callback, context); }
  ConnectStatus connect(const char* url, const char* token, const char* room, std::size_t queueCapacity);
  bool send(const std::uint8_t* data, std::size_t length);
  NativeRelayPublisherStats stats() const;
  void disconnect();
  void clear_callbacks() { inner_->clear_callbacks(); }

  const std::shared_ptr<Inner>& inner() const { return inner_; }
  // Time bounds of the sessions started from now on (tests shorten them).
  void set_session_limits(SessionLimits limits) { limits_ = limits; }
  // Name resolution of the sessions started from now on (tests give their own).
  void set_session_resolver(RelayResolver resolver) { resolver_ = std::move(resolver); }

 private:
  RelayPublisherHandle(std::unique_ptr<NativeRuntime> runtime, std::shared_ptr<Inner> inner)
      : runtime_(std::move(runtime)), inner_(std::move(inner)) {}

  std::unique_ptr<NativeRuntime> runtime_;
  std::shared_ptr<Inner> inner_;
  SessionLimits limits_;
  RelayResolver resolver_ = resolveRelayHost;
};

}  // namespace qel::native::relay_publisher
