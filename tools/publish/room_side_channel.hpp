// The publisher's side data in a room, as the streamer publishes it: the
// stream description on "qel/metadata" and the colour metadata on
// "qel/color" (reliable, to every participant), the timecode on
// "qel/timecode" (lossy). Media never go into the room.
//
// Thread note: the hooks run on the publisher's thread and only post to the
// room; the room is held weakly.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "publisher.hpp"

namespace qel::platform::room {
class Room;
class RoomDelegate;
}  // namespace qel::platform::room

namespace qel::publish {

inline constexpr std::string_view kMetadataTopic = "qel/metadata";
inline constexpr std::string_view kColourTopic = "qel/color";
inline constexpr std::string_view kTimecodeTopic = "qel/timecode";

inline constexpr std::string_view kControlTopic = "qel/control";
inline constexpr std::string_view kEditorialControlTopic = "editorial/control";

// `hooks` with the room publications added to its side-data hooks, and
// the room itself for the sending side's own road.
PublisherHooks withRoomSideChannel(std::weak_ptr<platform::room::Room> room, PublisherHooks hooks = {});

// Viewers' control messages on "qel/control" (or "editorial/control", the
// control topic of editorial rooms): {"type":"keyframe-request"} (or
// "refresh-request") makes the next frame a keyframe,
// {"type":"metadata-request"} has the description and colour sent again
// with the next frame, at most once a second; a "codec-capabilities" or
// "codec-request" announcement is only noted. Anything else is ignored.
// Each message understood is told to `log` as one line naming its sender.
// The room holds the delegate weakly: keep the returned pointer for as
// long as the publisher runs (and no longer than the publisher lives).
std::shared_ptr<platform::room::RoomDelegate> listenForRoomControl(platform::room::Room& room, Publisher& publisher,
                                                                   std::function<void(const std::string&)> log = {});

}  // namespace qel::publish
