#include "programme_send_room.hpp"

#include <mutex>

#include "transport/hybrid/hybrid_p2p_transport.hpp"
#include "transport/relay/quic_relay_transport.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"

namespace qel::publish {
namespace {

// The chunks of a small programme picture with its parity, and the sound
// and timecode that go out meanwhile.
constexpr std::int64_t kPictureChunks = 16;

}  // namespace

bool senderHasRoomForPicture(const transport::HybridStreamSender& sender) {
  if (sender.isBackpressured()) return false;
  {
    auto& state = sender.state();
    const std::lock_guard lock(state.lock);
    if (!state.pendingFrames.empty()) return false;
  }
  const auto& transport = sender.transport();
  const auto relay = transport->currentRelayTransport();
  return !relay || relay->pendingSends() + kPictureChunks < transport->rawPendingSendsLimit();
}

}  // namespace qel::publish
