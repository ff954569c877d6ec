// Which native library the relay publisher runs on, if any. The texts
// appear in failure reasons ("native_transport_core timeout after 8.0s").
//
// Thread note: plain values.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/data/wire_enum.hpp"

namespace qel::transport {

enum class QUICRelayNativePublisherBackend : std::uint8_t {
  disabled,              // the platform path (our own QUIC, versions 1 to 3)
  nativeTransportCore,   // the transport core library
  legacyRelayPublisher,  // the relay publisher library
};

// What the transport reports as its engine (`transportEngine`), one label
// per backend, and the carriers of the two native backends
// (`carrierLabel`), beside the platform path's "quic_relay_v3_persistent_stream".
struct QUICRelayEngineLabels {
  static constexpr std::string_view nativeTransportCore = "native_transport_core";
  static constexpr std::string_view relayPublisherLibrary = "native_relay_publisher";
  static constexpr std::string_view platform = "quic_relay_platform";
  static constexpr std::string_view nativeTransportCoreCarrier = "quic_relay_v3_native_core_persistent_stream";
  static constexpr std::string_view relayPublisherLibraryCarrier = "quic_relay_v3_native_library_persistent_stream";
};

}  // namespace qel::transport

template <>
struct qel::platform::WireNames<qel::transport::QUICRelayNativePublisherBackend> {
  static constexpr std::array<std::string_view, 3> texts{"disabled", "native_transport_core", "legacy_relay_publisher"};
};
