#include "relay/relay_options.hpp"

#include "common/native_transport_settings.hpp"

namespace qel::relay {

platform::quic::QuicTransportSettings relayTransportSettings() {
  auto settings = native::nativeTransportSettings();
  // A version-2 publisher opens a bidirectional stream per record, and
  // subscribers open a unidirectional one per reliable reverse record.
  settings.maxStreamsBidi = 1024;
  settings.maxStreamsUni = 1024;
  // Until its auth request is accepted a client gets its auth stream and a
  // small window, nothing more: no other stream, no datagram is held for a
  // connection that never authenticates. Acceptance raises every limit to
  // the ones above before the reply goes out.
  platform::quic::QuicProvisionalLimits anonymous;
  anonymous.maxData = 16u << 10;
  anonymous.maxStreamsBidi = 1;
  anonymous.maxStreamsUni = 0;
  anonymous.datagramReceiveBufferBytes = 0;
  settings.provisional = anonymous;
  return settings;
}

}  // namespace qel::relay
