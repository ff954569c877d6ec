// What a transport core handle is: its runtime and its core state, with
// every operation of the C interface in C++ form (the C functions add only
// the null-handle rule and the catch-all at the boundary).
//
// Threads: every member may be called from any thread except shutdown(),
// which must not run on one of the runtime's own threads (it waits for
// them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/native_runtime.hpp"
#include "core_state/core_state.hpp"
#include "transport/wire/native_transport_codes.hpp"

namespace qel::native::transport_core {

// Connect results: the C header's NATIVE_TRANSPORT_CORE_OK and error codes
// (the exported functions check that they agree).
using ConnectStatus = transport::NativeConnectStatus;

class TransportCore {
 public:
  // Null when the runtime cannot be built.
  static std::unique_ptr<TransportCore> create();
  ~TransportCore();

  TransportCore(const TransportCore&) = delete;
  TransportCore& operator=(const TransportCore&) = delete;

  CoreState& core() { return *core_; }
  const std::shared_ptr<CoreState>& shared_core() const { return core_; }

  ConnectStatus connect_relay_publisher(const char* relayUrl, const char* token, const char* roomName,
                                        std::size_t queueCapacity);
  ConnectStatus connect_relay_receiver(const char* relayUrl, const char* token, const char* roomName);
  ConnectStatus connect_direct_p2p();
  void disconnect();

  // A record with an optional prefix (the sideband subtype), queued with
  // `queueClass`.
  bool send(std::span<const std::uint8_t> prefix, const std::uint8_t* data, std::size_t length,
            std::uint8_t queueClass);
  bool send_raw_packet(const std::uint8_t* data, std::size_t length);

  bool accept_inbound_signaling(const std::uint8_t* data, std::size_t length);
  bool emit_outbound_signaling(const std::uint8_t* data, std::size_t length);

  // Destroy's work: callbacks cleared (with the wait), generation moved on,
  // session stopped, runtime dropped on the shutdown thread. Nothing is
  // reported.
  void shutdown();

 private:
  explicit TransportCore(std::unique_ptr<NativeRuntime> runtime);

  std::unique_ptr<NativeRuntime> runtime_;
  std::shared_ptr<CoreState> core_ = std::make_shared<CoreState>();
};

// The queue class of a complete relay record, from its type byte.
std::uint8_t raw_packet_queue_class(std::uint8_t typeByte);

}  // namespace qel::native::transport_core
