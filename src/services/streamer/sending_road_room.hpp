// Whether the stream sender can take the next picture now without dropping
// it, and a wait for that room that sleeps until the sender's send loop has
// let a frame go.
//
// The sender drops a picture (and the pictures after it until a keyframe)
// when frames already wait or when its relay leg's pending sends are at
// their limit; its back-pressure flag says only whether that limit is
// reached this instant, and a picture's timecode and the sound share the
// leg and may fill the last places before the picture is handed over. A
// live source would rather lose that picture (hasRoom() before the
// encoder); a source whose every picture is to be seen waits for room
// with a few places to spare (waitForRoom()).
//
//   auto room = SendRoom::watching(sender, frameInterval / 4);   // before the stream starts
//   if (!room->waitForRoom(std::chrono::steady_clock::now() + patience, stopping)) ...
//   ... stopping = true; room->wake();
//
// The relay leg tells nobody when its sends leave, so a wait also looks
// again every `recheck` (a quarter of a frame interval is enough: a picture
// is late by that at most).
//
// Thread note: hasRoom and waitForRoom from any thread (they read the
// sender's state under its own locks, with the room's lock released);
// frameTransmitted on the sender's send thread with no sender lock held;
// wake from any thread. The room's lock is a leaf.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace qel::transport {
class HybridStreamSender;
}

namespace qel::services::streamer {

// Places kept free on the relay leg for a picture's chunks and the sends
// that may come between the check and the picture (its timecode, a few
// packets of sound); at most half the leg's limit.
inline constexpr std::int64_t kPictureSendHeadroom = 16;

// Room for a picture: no frame waiting in the sender and its relay leg (if
// any) with the headroom free below its limit of unsent packets.
bool senderHasRoomForPicture(const transport::HybridStreamSender& sender);

class SendRoom {
 public:
  SendRoom(std::shared_ptr<transport::HybridStreamSender> sender, std::chrono::microseconds recheck);
  // A room the sender's send loop wakes (its onFrameTransmitted, which holds
  // the room weakly). Before the stream starts.
  static std::shared_ptr<SendRoom> watching(std::shared_ptr<transport::HybridStreamSender> sender,
                                            std::chrono::microseconds recheck);
  SendRoom(const SendRoom&) = delete;
  SendRoom& operator=(const SendRoom&) = delete;

  bool hasRoom() const;
  // Sleeps until there is room, `stop` is set (with wake()) or `deadline`
  // has passed; true when there is room.
  bool waitForRoom(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& stop);
  // The sender's send loop let a frame go.
  void frameTransmitted();
  // Ends the waits now (after their `stop` was set).
  void wake();

 private:
  const std::shared_ptr<transport::HybridStreamSender> sender_;
  const std::chrono::microseconds recheck_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::uint64_t transmitted_ = 0;  // lock_
};

}  // namespace qel::services::streamer
