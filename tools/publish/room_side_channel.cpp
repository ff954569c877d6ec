#include "room_side_channel.hpp"

#include "platform/room/room.hpp"

namespace qel::publish {
namespace {

using Hook = std::function<void(const std::vector<std::uint8_t>&)>;

Hook publishing(std::weak_ptr<platform::room::Room> weak, std::string_view topic, bool reliable, Hook next) {
  return [weak = std::move(weak), topic = std::string(topic), reliable, next = std::move(next)](
             const std::vector<std::uint8_t>& payload) {
    if (next) next(payload);
    const auto room = weak.lock();
    if (!room) return;
    const auto local = room->localParticipant();
    if (!local) return;
    // A room that is not connected refuses; the next repetition tries again.
    local->publishData(payload, platform::room::DataPublishOptions{topic, reliable, {}}, [](auto) {});
  };
}

}  // namespace

PublisherHooks withRoomSideChannel(std::weak_ptr<platform::room::Room> room, PublisherHooks hooks) {
  hooks.onMetadata = publishing(room, kMetadataTopic, true, std::move(hooks.onMetadata));
  hooks.onColour = publishing(room, kColourTopic, true, std::move(hooks.onColour));
  hooks.onTimecode = publishing(room, kTimecodeTopic, false, std::move(hooks.onTimecode));
  return hooks;
}

}  // namespace qel::publish
