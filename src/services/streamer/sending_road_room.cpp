#include "programme_send_room.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include "transport/hybrid/hybrid_p2p_transport.hpp"
#include "transport/relay/quic_relay_transport.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"

namespace qel::publish {

bool senderHasRoomForPicture(const transport::HybridStreamSender& sender) {
  if (sender.isBackpressured()) return false;
  {
    auto& state = sender.state();
    const std::lock_guard lock(state.lock);
    if (!state.pendingFrames.empty()) return false;
  }
  const auto& transport = sender.transport();
  if (!transport) return true;
  const auto relay = transport->currentRelayTransport();
  if (!relay) return true;
  const std::int64_t limit = transport->rawPendingSendsLimit();
  return relay->pendingSends() + std::min(kPictureSendHeadroom, limit / 2) < limit;
}

void waitForRoomForPicture(const transport::HybridStreamSender& sender, const std::atomic<bool>& stop,
                           std::chrono::steady_clock::duration patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (!senderHasRoomForPicture(sender) && !stop && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace qel::publish
