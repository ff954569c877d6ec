// What the connected path does with further streams until media credit and
// reverse streams are handled: the host refuses streams of the promoted
// group beyond the primary stream, and the client opens no credit streams.
#include "platform/quic/quic_stream.hpp"
#include "transport/direct/quic_direct_transport.hpp"

namespace qel::transport {

void QUICDirectTransport::handleConnectedIncomingStream(Stream stream) {
  if (!stream) return;
  stream->reset(0);
  stream->stopSending(0);
}

void QUICDirectTransport::startMediaCreditStreamsIfNegotiated() {}

}  // namespace qel::transport
