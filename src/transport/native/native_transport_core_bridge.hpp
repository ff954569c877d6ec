// The application's owner of one transport core handle: created for one role
// and relay queue policy, it turns the core's C callbacks into the three
// handlers of NativeTransportCoreAdapter, maps the core's connect statuses to
// NativeTransportCoreError, and reads the core's statistics and status report.
//
//   auto bridge = NativeTransportCoreBridge::create(NativeTransportRole::receiver,
//                                                   NativeRelayQueuePolicy::legacy);
//   bridge->setOnEvent([queue](const NativeTransportEvent& event) { queue->post(...); });
//   bridge->connect({NativeTransportMode::relayReceiver, url, token, room, 1024});
//
// Lifetime: the handle lives exactly as long as the bridge. The core is given
// the bridge's address as the context of its callbacks, and no callback
// takes a reference to the bridge: taking one would let a core worker drop
// the last reference and destroy the handle from its own runtime, which
// cannot finish. Instead destruction disconnects (the core reports
// "disconnect requested" synchronously, so onStateChange may run once more
// inside the destructor), then clears the core's callbacks, which waits for
// callbacks already running, and only then destroys the handle. So no
// callback ever sees a freed bridge, provided the bridge is not destroyed
// from inside one of its own callbacks: release it on the owner's queue.
//
// Thread note: every member may be called from any thread. mutex_ guards
// the three handlers and lastStateReason_ and is never held while a handler
// or a core function runs. Handlers run on the thread the core reports on:
// a core worker for session reports and records, the caller's thread for
// reports caused by connect, disconnect and signalling.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "transport/native/native_transport_core_adapter.hpp"

struct native_transport_core_handle;

namespace qel::transport {

class NativeTransportCoreBridge final : public NativeTransportCoreAdapter {
 public:
  // Nothing when the core cannot be created or refuses the policy.
  static std::shared_ptr<NativeTransportCoreBridge> create(NativeTransportRole role,
                                                           NativeRelayQueuePolicy relayQueuePolicy);
  ~NativeTransportCoreBridge() override;

  NativeTransportRole role() const override { return role_; }
  NativeTransportMode mode() const override;
  NativeTransportWinner currentWinner() const override;
  std::optional<std::string> fallbackReason() const override;
  std::optional<std::string> diagnosticsJSON() const override;
  NativeTransportStats stats() const override;

  StateHandler onStateChange() const override;
  void setOnStateChange(StateHandler handler) override;
  EventHandler onEvent() const override;
  void setOnEvent(EventHandler handler) override;
  SignalingHandler onSignalingOutbound() const override;
  void setOnSignalingOutbound(SignalingHandler handler) override;

  // directP2P asks the core for a direct path; every other preferred mode
  // connects as the bridge's role. A capacity below 1 reaches the core as 1.
  Result connect(const NativeTransportConnectOptions& options) override;
  void disconnect() override;

  // Empty bytes are refused (invalidArgument) without asking the core; a
  // refusal of the core (not connected, queue closed) is sendFailed.
  Result sendVideo(Bytes data, std::uint64_t timestampNs, std::uint32_t flags) override;
  Result sendAudio(Bytes data, std::uint64_t timestampNs, std::uint32_t flags) override;
  Result sendRawRelayPacket(Bytes data) override;
  Result sendMetadata(Bytes data, std::uint64_t timestampNs) override;
  Result sendColor(Bytes data, std::uint64_t timestampNs) override;
  Result sendTimecode(Bytes data, std::uint64_t timestampNs) override;
  Result sendControl(Bytes data) override;
  Result handleSignalingInbound(Bytes data) override;
  Result emitSignalingOutbound(Bytes data) override;

  // The same through the UTF-8 bytes of a text.
  Result sendMetadataJSON(std::string_view json, std::uint64_t timestampNs);
  Result sendColorJSON(std::string_view json, std::uint64_t timestampNs);
  Result sendTimecode(std::string_view json, std::uint64_t timestampNs);
  Result sendControlJSON(std::string_view json);
  Result handleSignalingInboundJSON(std::string_view json);

  // The C callbacks; `context` is the bridge.
  static void stateTrampoline(void* context, std::uint8_t state, std::uint8_t mode, const char* reason);
  static void eventTrampoline(void* context, std::uint8_t kind, const std::uint8_t* data, std::size_t length);

 private:
  NativeTransportCoreBridge(NativeTransportRole role, native_transport_core_handle* handle);

  using CoreSend = bool (*)(native_transport_core_handle*, const std::uint8_t*, std::size_t);
  Result send(CoreSend function, Bytes data) const;

  // A text member of the status report, when it holds a non-empty text...
  std::optional<std::string> statusReportText(std::string_view key) const;
  // ...else the reason of the last state report.
  std::optional<std::string> reasonForFailure() const;

  void handleState(std::uint8_t state, std::uint8_t mode, const char* reason);
  void handleEvent(std::uint8_t kind, const std::uint8_t* data, std::size_t length);

  const NativeTransportRole role_;
  native_transport_core_handle* const handle_;  // owned; never null

  mutable std::mutex mutex_;
  // Guarded by mutex_:
  std::optional<std::string> lastStateReason_;
  StateHandler onStateChange_;
  EventHandler onEvent_;
  SignalingHandler onSignalingOutbound_;
};

}  // namespace qel::transport
