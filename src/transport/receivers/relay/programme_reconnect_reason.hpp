// Why the relay receiver reconnects. The wire text is what logs print and
// what a native fallback reports as its reason; any other text gives no
// reason.
//
// Thread note: plain values.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/data/wire_enum.hpp"

namespace qel::transport {

enum class ProgrammeReconnectReason : std::uint8_t {
  pictureStall,
  relaySilent,
  setupTimeout,
  quicTimeout,
  peerReset,
  streamClosed,
  transportError,
  authFailure,
  pathChange,
  tokenRefresh,
};

}  // namespace qel::transport

namespace qel::platform {
template <>
struct WireNames<transport::ProgrammeReconnectReason> {
  static constexpr std::array<std::string_view, 10> texts{
      "picture stall", "relay silent",    "setup timeout", "QUIC timeout", "peer reset",
      "stream closed", "transport error", "auth failure",  "path change",  "token refresh",
  };
};
}  // namespace qel::platform
