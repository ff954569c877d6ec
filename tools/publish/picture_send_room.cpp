#include "picture_send_room.hpp"

#include <algorithm>
#include <mutex>

#include "transport/hybrid/hybrid_p2p_transport.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"

namespace qel::publish {

bool hasRoomForPicture(const transport::HybridStreamSender& sender) {
  if (sender.isBackpressured()) return false;
  const auto& transport = sender.transport();
  if (!transport) return true;
  const auto relay = transport->currentRelayTransport();
  if (!relay) return true;
  const std::int64_t limit = transport->rawPendingSendsLimit();
  return relay->pendingSends() + std::min(kPictureSendHeadroom, limit / 2) < limit;
}

}  // namespace qel::publish
