// Whether the stream sender can take a programme's next picture now without
// dropping it. The sender drops a picture (and the pictures after it until
// a keyframe) when frames already wait or when its relay leg has no room
// for the picture's chunks; a live source would rather lose that picture,
// a programme whose every picture is to be seen waits for the room.
//
// Thread note: any thread; a snapshot, right until another send starts.
#pragma once

#include <cstddef>

namespace qel::transport {
class HybridStreamSender;
}

namespace qel::publish {

// Room for a picture: no frame waiting in the sender and its relay
// leg (if any) with room for a picture's chunks below its limit of unsent
// packets.
bool senderHasRoomForPicture(const transport::HybridStreamSender& sender);

}  // namespace qel::publish
