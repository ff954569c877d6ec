#include "programme_room_control.hpp"

#include "transport/description/stream_topic.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"

namespace qel::publish {

ProgrammeRoomControl::ProgrammeRoomControl(std::weak_ptr<transport::HybridStreamSender> sender)
    : sender_(std::move(sender)) {}

void ProgrammeRoomControl::roomDidReceiveData(platform::room::Room& room,
                                              const std::shared_ptr<platform::room::RemoteParticipant>& sender,
                                              std::span<const std::uint8_t> payload, const std::string& topic) {
  if (topic != transport::StreamTopicFamily::editorial().control) return;
  const auto programme = sender_.lock();
  if (!programme || programme->topics().control == topic) return;
  programme->roomDidReceiveData(room, sender, payload, programme->topics().control);
}

}  // namespace qel::publish
