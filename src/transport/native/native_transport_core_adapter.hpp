// How a transport sees a transport core backend: the relay publisher
// transport and the relay receiver drive the core through this interface,
// NativeTransportCoreBridge implements it, and tests put fakes in its place.
//
// Fallible operations return the error instead of throwing.
//
// Thread note: every member may be called from any thread. The three
// handlers may be called on any thread (a core worker or the caller's own,
// see the bridge); they must hand their work on to their owner's queue.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "transport/native/native_transport_core_error.hpp"
#include "transport/native/native_transport_types.hpp"

namespace qel::transport {

class NativeTransportCoreAdapter {
 public:
  using StateHandler = std::function<void(NativeTransportState state, NativeTransportMode mode,
                                          const std::optional<std::string>& reason)>;
  using EventHandler = std::function<void(const NativeTransportEvent& event)>;
  using SignalingHandler = std::function<void(const std::string& message)>;
  using Result = std::expected<void, NativeTransportCoreError>;
  using Bytes = std::span<const std::uint8_t>;

  virtual ~NativeTransportCoreAdapter() = default;

  virtual NativeTransportRole role() const = 0;
  virtual NativeTransportMode mode() const = 0;
  virtual NativeTransportWinner currentWinner() const = 0;
  virtual std::optional<std::string> fallbackReason() const = 0;
  // The core's status report (JSON text).
  virtual std::optional<std::string> diagnosticsJSON() const = 0;
  virtual NativeTransportStats stats() const = 0;

  // Reads return a copy; a replaced handler applies from the next call on.
  virtual StateHandler onStateChange() const = 0;
  virtual void setOnStateChange(StateHandler handler) = 0;
  virtual EventHandler onEvent() const = 0;
  virtual void setOnEvent(EventHandler handler) = 0;
  virtual SignalingHandler onSignalingOutbound() const = 0;
  virtual void setOnSignalingOutbound(SignalingHandler handler) = 0;

  virtual Result connect(const NativeTransportConnectOptions& options) = 0;
  virtual void disconnect() = 0;

  // Timestamps and flags are accepted for the callers' sake; the core takes
  // only the bytes.
  virtual Result sendVideo(Bytes data, std::uint64_t timestampNs, std::uint32_t flags) = 0;
  virtual Result sendAudio(Bytes data, std::uint64_t timestampNs, std::uint32_t flags) = 0;
  virtual Result sendRawRelayPacket(Bytes data) = 0;
  virtual Result sendMetadata(Bytes data, std::uint64_t timestampNs) = 0;
  virtual Result sendColor(Bytes data, std::uint64_t timestampNs) = 0;
  virtual Result sendTimecode(Bytes data, std::uint64_t timestampNs) = 0;
  virtual Result sendControl(Bytes data) = 0;
  virtual Result handleSignalingInbound(Bytes data) = 0;
  virtual Result emitSignalingOutbound(Bytes data) = 0;

 protected:
  NativeTransportCoreAdapter() = default;
  NativeTransportCoreAdapter(const NativeTransportCoreAdapter&) = delete;
  NativeTransportCoreAdapter& operator=(const NativeTransportCoreAdapter&) = delete;
};

}  // namespace qel::transport
