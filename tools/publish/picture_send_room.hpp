// Whether the stream sender would take a picture now. The sender drops a
// delta picture when two already wait or when the relay leg's pending sends
// are at their limit, and then refuses the following deltas until a
// keyframe; its back-pressure flag says only whether that limit is reached
// this instant. The picture's timecode and the programme's sound share the
// leg and may fill the last places before the picture is handed over, so a
// programme that means to send every picture waits for a few places more.
//
// Thread note: reads the sender's state under its own locks; any thread.
#pragma once

#include <cstdint>

namespace qel::transport {
class HybridStreamSender;
}

namespace qel::publish {

// Places kept free on the relay leg for the sends that may come between
// the check and the picture (its timecode, a few packets of sound).
inline constexpr std::int64_t kPictureSendHeadroom = 8;

bool hasRoomForPicture(const transport::HybridStreamSender& sender);

}  // namespace qel::publish
