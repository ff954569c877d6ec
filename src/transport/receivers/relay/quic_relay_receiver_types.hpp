// The relay receiver's vocabulary: its states, the transport it uses, how it
// hands records on, and the attempt guard its owner keeps.
//
// Thread note: plain values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/data/uuid.hpp"
#include "platform/data/wire_enum.hpp"

namespace qel::transport {

enum class QUICRelayReceiverState : std::uint8_t {
  disconnected,
  connecting,
  authenticating,
  connected,
  reconnecting,
  failed,
};

// automatic: the native transport core when the engine setting gives it the
// receiver role, else our QUIC stack; networkFramework: our QUIC stack,
// relay v2 first when the receiver prefers it; orderedStream: our QUIC stack
// with relay v1 (one ordered stream) and keep-alive.
enum class QUICRelayReceiverBackend : std::uint8_t { automatic, networkFramework, orderedStream };

// programme: every record is published raw and decoded into frames and
// messages; rawOnly: records are only published raw.
enum class QUICRelayFrameDelivery : std::uint8_t { programme, rawOnly };

// The view model's guard of one connection attempt: a terminal failure ends
// the attempt it belongs to once.
struct QUICRelayAttemptLifecycle {
  std::optional<platform::Uuid> activeAttemptID;

  void begin(const platform::Uuid& attempt) { activeAttemptID = attempt; }
  void clear() { activeAttemptID.reset(); }
  // True exactly once for the active attempt in state failed.
  bool finishIfFailed(const platform::Uuid& attempt, QUICRelayReceiverState state) {
    if (state != QUICRelayReceiverState::failed || activeAttemptID != attempt) return false;
    activeAttemptID.reset();
    return true;
  }
};

}  // namespace qel::transport

namespace qel::platform {
template <>
struct WireNames<transport::QUICRelayReceiverState> {
  static constexpr std::array<std::string_view, 6> texts{"disconnected", "connecting",   "authenticating",
                                                         "connected",    "reconnecting", "failed"};
};
}  // namespace qel::platform
