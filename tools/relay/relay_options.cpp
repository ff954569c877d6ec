#include "relay/relay_options.hpp"

#include "common/native_transport_settings.hpp"

namespace qel::relay {

platform::quic::QuicTransportSettings relayTransportSettings() {
  auto settings = native::nativeTransportSettings();
  // A version-2 publisher opens a bidirectional stream per record, and
  // subscribers open a unidirectional one per reliable reverse record.
  settings.maxStreamsBidi = 1024;
  settings.maxStreamsUni = 1024;
  return settings;
}

}  // namespace qel::relay
