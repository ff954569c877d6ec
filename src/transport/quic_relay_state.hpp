// The relay publisher's connection state. Its wire text is the case name;
// a text that is not one of them gives no state.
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
  reconnecting,    // lost or torn down; a new attempt is scheduled or starting
  connected,       // media may be sent
  failed,          // given up
};

}  // namespace qel::transport

namespace qel::platform {
template <>
struct WireNames<transport::QUICRelayState> {
  static constexpr std::array<std::string_view, 6> texts{"disconnected", "connecting", "authenticating",
                                                         "reconnecting", "connected",  "failed"};
};
}  // namespace qel::platform
