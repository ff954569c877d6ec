// The viewers' control messages the streamer's room carries, told as lines:
// on "qel/control" (or "editorial/control", the control topic of editorial
// rooms) a {"type":"keyframe-request"} (or "refresh-request"), a
// {"type":"metadata-request"} and a "codec-capabilities" or "codec-request"
// announcement each give one line naming the participant that sent it.
// Only told: the stream sender's own intake answers them.
//
// The room holds the delegate weakly: keep the returned pointer for as long
// as the lines are wanted.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qel::platform::room {
class Room;
class RoomDelegate;
}  // namespace qel::platform::room

namespace qel::publish {

inline constexpr std::string_view kControlTopic = "qel/control";
inline constexpr std::string_view kEditorialControlTopic = "editorial/control";

std::shared_ptr<platform::room::RoomDelegate> listenForRoomControl(platform::room::Room& room,
                                                                   std::function<void(const std::string&)> log);

}  // namespace qel::publish
