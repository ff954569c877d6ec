// The connection attempt's state: which attempt is the active one, the join
// task, the service client, the room, the receivers and their subscriptions,
// the room disconnects chained behind each other, the credential refresh
// loop, the statistics task with the receiver trace's totals, and the
// process activity held while a session plays. The session owns
// it; the main loop only reads or writes it (`PlayerSession::state()` aborts
// debug builds reached from another thread).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/session/player_transport_sample.hpp"
#include "platform/runtime/subscription.hpp"
#include "platform/runtime/task.hpp"
#include "transport/receivers/relay/quic_relay_receiver_types.hpp"

namespace qel::platform {
namespace audio {
class ProcessActivityToken;
}
namespace room {
class Room;
}
}  // namespace qel::platform
namespace qel::services {
class ConnectionService;
class TransportService;
}  // namespace qel::services
namespace qel::transport {
class QUICRelayReceiver;
class ColourStreamReceiver;
}  // namespace qel::transport

namespace qel::app {

struct PlayerSessionState {
  using TaskHandle = std::optional<platform::Task<void>>;

  std::shared_ptr<services::ConnectionService> connectionService;
  // Never set by the player itself: one set from outside stops when its last
  // owner lets go.
  std::shared_ptr<services::TransportService> transportService;
  std::shared_ptr<platform::room::Room> room;
  TaskHandle connectionTask;
  transport::QUICRelayAttemptLifecycle connectionAttemptLifecycle;
  TaskHandle roomDisconnectTask;
  std::uint64_t roomDisconnectGeneration = 0;
  TaskHandle quickConnectTokenRefreshTask;
  TaskHandle quickConnectRefreshSleep;
  std::shared_ptr<platform::audio::ProcessActivityToken> mediaSessionActivity;
  std::shared_ptr<transport::QUICRelayReceiver> quicRelayReceiver;
  TaskHandle metadataRequestTask;
  std::shared_ptr<transport::ColourStreamReceiver> colourStreamReceiver;
  // The join's and its receivers' subscriptions; teardown ends them at once.
  std::vector<platform::Subscription> cancellables;
  TaskHandle statsTask;
  // The receiver trace's counters summed over the session's connections.
  ReceiverTraceTotals receiverTraceTotals;
};

}  // namespace qel::app
