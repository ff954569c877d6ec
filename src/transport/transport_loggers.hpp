// The transport module's labelled loggers. Each owner logs under its type
// name, except the path monitor, whose logger shares its queue's label; the
// labels are what a developer filters the log by, so they never change.
//
// Threads: safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace qel::transport {

enum class TransportLoggerOwner : std::uint8_t {
  hybridP2PTransport,    // "HybridP2PTransport"
  hybridStreamReceiver,  // "HybridStreamReceiver"
  hybridStreamSender,    // "HybridStreamSender"
  iceAgent,              // "ICEAgent"
  networkPathMonitor,    // "qel.transport.path-monitor"
  p2pStreamReceiver,     // "P2PStreamReceiver"
  platformAPI,           // "PlatformAPI"
  quicDirectTransport,   // "QUICDirectTransport"
  quicRelayReceiver,     // "QUICRelayReceiver"
  quicRelayTransport,    // "QUICRelayTransport"
  qualityMonitor,        // "QualityMonitor"
  transportTierOrchestrator,  // "TransportTierOrchestrator"
  stunClient,            // "STUNClient"
  upnpPortMapper,        // "UPnPPortMapper"
};

std::string_view transportLoggerLabel(TransportLoggerOwner owner);

// The one logger of that label (platform::logger), made on first use.
std::shared_ptr<spdlog::logger> transportLogger(TransportLoggerOwner owner);

}  // namespace qel::transport
