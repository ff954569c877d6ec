// Whether the stream sender can take a programme's next picture now without
// dropping it. The sender drops a picture (and the pictures after it until
// a keyframe) when frames already wait or when its relay leg's pending
// sends are at their limit; its back-pressure flag says only whether that
// limit is reached this instant, and the picture's timecode and the
// programme's sound share the leg and may fill the last places before the
// picture is handed over. A live source would rather lose that picture; a
// programme whose every picture is to be seen waits for room with a few
// places to spare.
//
// Thread note: reads the sender's state under its own locks; any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qel::transport {
class HybridStreamSender;
}

namespace qel::publish {

// Places kept free on the relay leg for a picture's chunks and the sends
// that may come between the check and the picture (its timecode, a few
// packets of sound); at most half the leg's limit.
inline constexpr std::int64_t kPictureSendHeadroom = 16;

// Room for a picture: no frame waiting in the sender and its relay leg (if
// any) with the headroom free below its limit of unsent packets.
bool senderHasRoomForPicture(const transport::HybridStreamSender& sender);

// Waits in steps of a millisecond until there is room, `stop` is set or
// `patience` has passed; after that the sender decides (and may drop).
void waitForRoomForPicture(const transport::HybridStreamSender& sender, const std::atomic<bool>& stop,
                           std::chrono::steady_clock::duration patience);

}  // namespace qel::publish
