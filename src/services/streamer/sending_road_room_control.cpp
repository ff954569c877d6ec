/*
 * Filters a room's data down to the editorial control topic and replays it into the sender's own
 * handler under the sender's control topic.
 */
#include "services/streamer/sending_road_room_control.hpp"

#include "transport/description/stream_topic.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"

namespace qel::services::streamer {

SendingRoadRoomControl::SendingRoadRoomControl(std::weak_ptr<transport::HybridStreamSender> sender)
    : sender_(std::move(sender)) {}

void SendingRoadRoomControl::roomDidReceiveData(platform::room::Room& room,
                                                const std::shared_ptr<platform::room::RemoteParticipant>& sender,
                                                std::span<const std::uint8_t> payload, const std::string& topic) {
  if (topic != transport::StreamTopicFamily::editorial().control) return;
  const auto target = sender_.lock();
  // A sender already destroyed drops the message; one whose own control topic is the editorial one
  // would otherwise handle it twice.
  if (!target || target->topics().control == topic) return;
  target->roomDidReceiveData(room, sender, payload, target->topics().control);
}

}  // namespace qel::services::streamer
