#include "room/room_server_options.hpp"

namespace qel::room_server {

platform::quic::QuicTransportSettings roomTransportSettings() {
  platform::quic::QuicTransportSettings settings;
  settings.maxStreamsBidi = 1;
  settings.maxStreamsUni = 0;
  // A client that vanished without a close (killed, unplugged) is seen to
  // leave within the idle timeout; clients keep alive more often than that.
  settings.keepAliveInterval = std::chrono::seconds(3);
  settings.idleTimeout = std::chrono::seconds(10);
  // A join or an admin call fits in the window; nothing else is held for a
  // client that never joins.
  platform::quic::QuicProvisionalLimits anonymous;
  anonymous.maxData = 16u << 10;
  anonymous.maxStreamsBidi = 1;
  anonymous.maxStreamsUni = 0;
  anonymous.datagramReceiveBufferBytes = 0;
  settings.provisional = anonymous;
  return settings;
}

}  // namespace qel::room_server
