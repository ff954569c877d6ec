// The transport module's serial queues: one label, short thread name and
// priority class per owner. Every queue is serial and stands on its own (no
// target queue).
//
// The quality-of-service class says how urgent the owner's work is; Linux
// gives an unprivileged process no way to raise a thread above its peers, so
// it is carried for the owners' logs and for a scheduler that can use it,
// and makeTransportQueue() does not apply it.
//
// Threads: safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/runtime/serial_queue.hpp"

namespace qel::transport {

enum class TransportQueueRole : std::uint8_t {
  streamReceiverParse,  // HybridStreamReceiver, parse queue
  senderVideo,          // HybridStreamSender, send queue
  iceAgent,             // ICEAgent
  pathMonitor,          // NetworkPathMonitor
  quicDirect,           // QUICDirectTransport
  quicRelayReceiver,    // QUICRelayReceiver, network queue
  quicRelay,            // QUICRelayTransport, network queue
};

enum class QueueQualityOfService : std::uint8_t { userInteractive, userInitiated, unspecified };

struct TransportQueueSpec {
  std::string_view label;       // e.g. "com.qel.stream-receiver.parse"
  std::string_view threadName;  // at most 15 bytes (Linux cuts longer names)
  QueueQualityOfService qualityOfService = QueueQualityOfService::unspecified;

  friend bool operator==(const TransportQueueSpec&, const TransportQueueSpec&) = default;
};

TransportQueueSpec transportQueueSpec(TransportQueueRole role);

// A new serial queue with that role's label and thread name.
std::unique_ptr<platform::SerialQueue> makeTransportQueue(TransportQueueRole role);

}  // namespace qel::transport
