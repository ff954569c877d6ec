/*
 * Holds the table of label, thread name and priority class per role, and builds serial queues from
 * it.
 */
#include "transport/transport_queues.hpp"

#include <string>

namespace qel::transport {

// The thread names must fit Linux's 15 bytes; the longest here, "receiver-parse" and
// "relay-receiver", take 14.
TransportQueueSpec transportQueueSpec(TransportQueueRole role) {
  using enum QueueQualityOfService;
  switch (role) {
    case TransportQueueRole::streamReceiverParse:
      return {"com.qel.stream-receiver.parse", "receiver-parse", userInteractive};
    case TransportQueueRole::senderVideo: return {"qel.sender.video", "sender-video", userInteractive};
    case TransportQueueRole::iceAgent: return {"com.qel.ice-agent", "ice-agent", userInitiated};
    case TransportQueueRole::pathMonitor: return {"qel.transport.path-monitor", "path-monitor", unspecified};
    case TransportQueueRole::quicDirect: return {"com.qel.quic-direct", "quic-direct", userInteractive};
    case TransportQueueRole::quicRelayReceiver:
      return {"com.qel.quic-relay-receiver", "relay-receiver", userInteractive};
    case TransportQueueRole::quicRelay: return {"com.qel.quic-relay", "quic-relay", userInteractive};
  }
  // For a value outside the enumerators; it repeats the streamReceiverParse entry, so change both
  // together.
  return {"com.qel.stream-receiver.parse", "receiver-parse", userInteractive};
}

// Each call creates a separate queue owned by the caller, so work on two queues of the same role
// is not ordered between them.
std::unique_ptr<platform::SerialQueue> makeTransportQueue(TransportQueueRole role) {
  const TransportQueueSpec spec = transportQueueSpec(role);
  return std::make_unique<platform::SerialQueue>(std::string(spec.label), std::string(spec.threadName));
}

}  // namespace qel::transport
