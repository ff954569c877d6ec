#include "common/native_transport_settings.hpp"

#include <chrono>

namespace qel::native {

platform::quic::QuicTransportSettings nativeTransportSettings() {
  using namespace std::chrono_literals;
  platform::quic::QuicTransportSettings settings;
  settings.idleTimeout = 120s;
  // The relay must not see a quiet publisher or viewer as gone.
  settings.keepAliveInterval = 5s;
  settings.handshakeTimeout = 8s;
  settings.datagramReceiveBufferBytes = 4u << 20;
  settings.maxDatagramFrameSize = 65535;
  // The initial path MTU stays ngtcp2's 1200 bytes; this is the most we send.
  settings.maxUdpPayloadSize = 1452;
  settings.initialMaxStreamData = 2u << 20;
  settings.maxStreamWindow = (16u << 20) + (64u << 10);
  settings.initialMaxData = 8u << 20;
  settings.maxConnectionWindow = 48u << 20;
  settings.maxStreamsBidi = 16;
  settings.maxStreamsUni = 256;
  // Live media over paths that lose packets at random: BBR keeps the rate
  // that Cubic would halve at every loss, and the media-aware queue behind
  // it stays short.
  settings.congestionControl = platform::quic::QuicCongestionControl::bbr;
  return settings;
}

}  // namespace qel::native
