/*
 * Maps each owner to a fixed label and fetches the platform logger registered under that label.
 */
#include "transport/transport_loggers.hpp"

#include "platform/runtime/log.hpp"

namespace qel::transport {

// The views point at string literals, so they stay valid for the life of the program. The switch
// has no default, which lets the compiler warn when an enumerator is added without a label.
std::string_view transportLoggerLabel(TransportLoggerOwner owner) {
  switch (owner) {
    case TransportLoggerOwner::hybridP2PTransport: return "HybridP2PTransport";
    case TransportLoggerOwner::hybridStreamReceiver: return "HybridStreamReceiver";
    case TransportLoggerOwner::hybridStreamSender: return "HybridStreamSender";
    case TransportLoggerOwner::iceAgent: return "ICEAgent";
    case TransportLoggerOwner::networkPathMonitor: return "qel.transport.path-monitor";
    case TransportLoggerOwner::p2pStreamReceiver: return "P2PStreamReceiver";
    case TransportLoggerOwner::platformAPI: return "PlatformAPI";
    case TransportLoggerOwner::quicDirectTransport: return "QUICDirectTransport";
    case TransportLoggerOwner::quicRelayReceiver: return "QUICRelayReceiver";
    case TransportLoggerOwner::quicRelayTransport: return "QUICRelayTransport";
    case TransportLoggerOwner::qualityMonitor: return "QualityMonitor";
    case TransportLoggerOwner::transportTierOrchestrator: return "TransportTierOrchestrator";
    case TransportLoggerOwner::stunClient: return "STUNClient";
    case TransportLoggerOwner::upnpPortMapper: return "UPnPPortMapper";
  }
  // Reached only by a value outside the enumerators, such as a cast integer; it keeps the function
  // from ending without a return.
  return "HybridP2PTransport";
}

std::shared_ptr<spdlog::logger> transportLogger(TransportLoggerOwner owner) {
  return platform::logger(transportLoggerLabel(owner));
}

}  // namespace qel::transport
