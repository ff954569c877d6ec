// The relay publisher's connection state and the native backend it runs on.
//
// QUICRelayState's texts are its case names; the backend's texts appear in
// failure reasons ("native_transport_core timeout after 8.0s").
//
// Thread note: plain values.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/data/wire_enum.hpp"

namespace qel::transport {

enum class QUICRelayState : std::uint8_t {
  disconnected,    // no connection and none wanted
  connecting,      // an attempt is starting
  authenticating,  // the relay session is being authenticated
  reconnecting,    // torn down or lost; a new attempt is scheduled or starting
  connected,       // media may be sent
  failed,          // given up
};

enum class QUICRelayNativePublisherBackend : std::uint8_t {
  disabled,              // the platform path (our own QUIC, versions 1 to 3)
  nativeTransportCore,   // the transport core library
  legacyRelayPublisher,  // the relay publisher library
};

}  // namespace qel::transport

template <>
struct qel::platform::WireNames<qel::transport::QUICRelayState> {
  static constexpr std::array<std::string_view, 6> texts{"disconnected", "connecting", "authenticating",
                                                         "reconnecting", "connected",  "failed"};
};

template <>
struct qel::platform::WireNames<qel::transport::QUICRelayNativePublisherBackend> {
  static constexpr std::array<std::string_view, 3> texts{"disabled", "native_transport_core",
                                                         "legacy_relay_publisher"};
};
