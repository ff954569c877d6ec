// The way a player's control messages take to a sending road's sender in
// its room. The sender listens on its own family's control topic
// ("qel/control"); a player in an editorial room (the service's rooms
// without a type) asks on "editorial/control": its keyframe and description
// requests, NAKs, codec capabilities and codec requests reach the sender's
// intake as if sent on the sender's own topic, with the participant that
// sent them, so the intake checks, paces and answers them as its own. A
// message on the sender's own topic it hears itself: it is not handed on
// twice.
//
//   auto control = std::make_shared<SendingRoadRoomControl>(sender);
//   room->addDelegate(control);
//   ...
//   room->removeDelegate(control.get());
//
// Thread note: called on the room's strand; the sender's intake moves the
// handling to its main loop. The sender is held weakly.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "platform/room/room_delegate.hpp"

namespace qel::transport {
class HybridStreamSender;
}

namespace qel::services::streamer {

class SendingRoadRoomControl final : public platform::room::RoomDelegate {
 public:
  explicit SendingRoadRoomControl(std::weak_ptr<transport::HybridStreamSender> sender);

  void roomDidReceiveData(platform::room::Room& room, const std::shared_ptr<platform::room::RemoteParticipant>& sender,
                          std::span<const std::uint8_t> payload, const std::string& topic) override;

 private:
  std::weak_ptr<transport::HybridStreamSender> sender_;
};

}  // namespace qel::services::streamer
