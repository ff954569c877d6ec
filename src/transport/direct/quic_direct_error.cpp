/*
 * Turns an error into its user-facing sentence: a prefix with the error's text, the carried
 * failure's message, or fixed wording.
 */
#include "transport/direct/quic_direct_error.hpp"

namespace qel::transport {

std::string QUICDirectError::description() const {
  switch (kind) {
    case Kind::wrongRole: return "Wrong role: " + text;
    case Kind::invalidState: return "Invalid state: " + text;
    case Kind::listenerFailed: return "Listener failed: " + text;
    case Kind::connectionFailed: return "Connection failed: " + text;
    case Kind::tlsGenerationFailed: return "TLS generation failed: " + text;
    case Kind::transport: return failure ? failure->message : std::string();
    case Kind::connectionTimeout: return "QUIC P2P connection timed out";
    case Kind::cancelled: return "QUIC P2P cancelled";
    case Kind::peerDisconnected: return "Peer disconnected";
  }
  // The switch names every kind and has no default, so only a value outside the enumeration gets
  // here.
  return {};
}

}  // namespace qel::transport
