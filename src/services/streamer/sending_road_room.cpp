/*
 * Answers whether the sender can take a picture now and lets a thread sleep until it can.
 * waitForRoom() repeats the check and sleeps in between until frameTransmitted() raises a counter,
 * the stop flag is seen or one recheck period ends. The room's lock guards that counter and is
 * released before the sender is asked.
 */
#include "services/streamer/sending_road_room.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "transport/hybrid/hybrid_p2p_transport.hpp"
#include "transport/relay/quic_relay_transport.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"

namespace qel::services::streamer {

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
  // With a limit of 64 the headroom is 16, so up to 47 pending sends leave room; with a limit of 8
  // it shrinks to 4, so up to 3 do.
  return relay->pendingSends() + std::min(kPictureSendHeadroom, limit / 2) < limit;
}

// A recheck of zero would end each timed wait at once and make the loop spin.
SendRoom::SendRoom(std::shared_ptr<transport::HybridStreamSender> sender, std::chrono::microseconds recheck)
    : sender_(std::move(sender)), recheck_(std::max(recheck, std::chrono::microseconds(1))) {}

std::shared_ptr<SendRoom> SendRoom::watching(std::shared_ptr<transport::HybridStreamSender> sender,
                                             std::chrono::microseconds recheck) {
  auto room = std::make_shared<SendRoom>(sender, recheck);
  // A strong capture would form a cycle, since the room owns the sender that stores this callback.
  sender->onFrameTransmitted = [weak = std::weak_ptr(room)] {
    if (const auto strong = weak.lock()) strong->frameTransmitted();
  };
  return room;
}

bool SendRoom::hasRoom() const { return senderHasRoomForPicture(*sender_); }

bool SendRoom::waitForRoom(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& stop) {
  for (;;) {
    // Read before the sender is asked: a frame let go meanwhile is not
    // slept through.
    std::uint64_t seen = 0;
    {
      const std::lock_guard held(lock_);
      seen = transmitted_;
    }
    if (hasRoom()) return true;
    const auto now = std::chrono::steady_clock::now();
    // Tested after the room check, so a deadline already passed still gives true when there is
    // room.
    if (stop || now >= deadline) return false;
    std::unique_lock held(lock_);
    changed_.wait_until(held, std::min(deadline, now + recheck_), [&] { return transmitted_ != seen || stop; });
  }
}

void SendRoom::frameTransmitted() {
  {
    const std::lock_guard held(lock_);
    ++transmitted_;
  }
  changed_.notify_all();
}

void SendRoom::wake() {
  {
    // Under the lock: a waiter between its test of `stop` and its sleep
    // is not missed.
    const std::lock_guard held(lock_);
  }
  changed_.notify_all();
}

}  // namespace qel::services::streamer
