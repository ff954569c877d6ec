// The application's owner of one relay publisher library handle: it turns
// the library's state callback into a handler taking QUICRelayState, and
// ties the handle's life to its own.
//
//   auto bridge = NativeRelayPublisherBridge::create();
//   bridge->setOnStateChange([queue](QUICRelayState state, const std::optional<std::string>& reason) { ... });
//   bridge->connect(url, token, room, 240);
//
// Lifetime: as with the transport core bridge, the library is given the
// bridge's address and no callback takes a reference to it (one taken for a
// call could be the last one, released on a library thread, which would
// destroy the handle from its own runtime and never finish). Destruction
// disconnects (a handler still set runs once more, with disconnected and
// "disconnect requested", inside the destructor), clears the library's
// callbacks, which waits for a callback already running, and destroys the
// handle. Do not release the last reference inside the bridge's own handler.
//
// Thread note: every member may be called from any thread. mutex_ guards the
// handler only and is never held while it runs. The handler runs on the
// reporting thread: the caller's for "connecting" (inside connect) and
// "disconnect requested", a library thread for everything else.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "transport/quic_relay_state.hpp"
#include "transport/wire/native_transport_codes.hpp"

struct RelayPublisherHandle;

namespace qel::transport {

// The library's statistics with the mapped state: the counters it shares
// with the transport core's record, and the records sent in total.
struct NativeRelayPublisherSnapshot {
  QUICRelayState state = QUICRelayState::disconnected;
  std::uint64_t framesQueued = 0;
  std::uint64_t framesSent = 0;
  std::uint64_t bytesSent = 0;
  std::uint64_t queueDrops = 0;
  std::uint64_t queueDepth = 0;
  std::uint64_t queueBytes = 0;
  std::uint64_t queueHighWater = 0;
  std::uint64_t connectAttempts = 0;

  friend bool operator==(const NativeRelayPublisherSnapshot&, const NativeRelayPublisherSnapshot&) = default;
};

// The library's state byte: 0 to 4 in order, anything else disconnected.
// reconnecting is never produced.
QUICRelayState quicRelayStateFromLibrary(std::uint8_t stateByte);

class NativeRelayPublisherBridge {
 public:
  using StateHandler = std::function<void(QUICRelayState state, const std::optional<std::string>& reason)>;

  // Nothing when the library cannot create a handle.
  static std::shared_ptr<NativeRelayPublisherBridge> create();
  ~NativeRelayPublisherBridge();
  NativeRelayPublisherBridge(const NativeRelayPublisherBridge&) = delete;
  NativeRelayPublisherBridge& operator=(const NativeRelayPublisherBridge&) = delete;

  // The library handle (never null), for callers that drive it directly.
  RelayPublisherHandle* handle() const { return handle_; }

  StateHandler onStateChange() const;
  // Setting none is how an owner stops listening before it disconnects.
  void setOnStateChange(StateHandler handler);

  // The library's status, unchanged: 0 started, -1 null handle, -2/-3/-4
  // url, token or room not acceptable, -5 busy.
  std::int32_t connect(const std::string& relayURL, const std::string& token, const std::string& roomName,
                       std::size_t queueCapacity);
  // False without calling the library for empty bytes.
  bool send(std::span<const std::uint8_t> record);
  void disconnect();

  // Failed with zero counters when the library cannot report.
  NativeRelayPublisherSnapshot stats() const;

  // The C callback; `context` is the bridge.
  static void stateTrampoline(void* context, std::uint8_t state, const char* message);

 private:
  explicit NativeRelayPublisherBridge(RelayPublisherHandle* handle) : handle_(handle) {}
  void handleState(std::uint8_t state, const char* message);

  RelayPublisherHandle* const handle_;  // owned; never null

  mutable std::mutex mutex_;
  StateHandler onStateChange_;  // guarded by mutex_
};

}  // namespace qel::transport
