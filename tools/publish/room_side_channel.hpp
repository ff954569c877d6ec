// The publisher's side data in a room, as the streamer publishes it: the
// stream description on "qel/metadata" and the colour metadata on
// "qel/color" (reliable, to every participant), the timecode on
// "qel/timecode" (lossy). Media never go into the room.
//
// Thread note: the hooks run on the publisher's thread and only post to the
// room; the room is held weakly.
#pragma once

#include <memory>

#include "publisher.hpp"

namespace qel::platform::room {
class Room;
}

namespace qel::publish {

inline constexpr std::string_view kMetadataTopic = "qel/metadata";
inline constexpr std::string_view kColourTopic = "qel/color";
inline constexpr std::string_view kTimecodeTopic = "qel/timecode";

// `hooks` with the room publications added to its side-data hooks.
PublisherHooks withRoomSideChannel(std::weak_ptr<platform::room::Room> room, PublisherHooks hooks = {});

}  // namespace qel::publish
