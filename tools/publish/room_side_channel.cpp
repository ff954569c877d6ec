#include "room_side_channel.hpp"

#include "platform/data/json.hpp"
#include "platform/data/json_object_reader.hpp"
#include "platform/room/room.hpp"
#include "platform/room/room_delegate.hpp"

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

class RoomControlListener final : public platform::room::RoomDelegate {
 public:
  explicit RoomControlListener(Publisher& publisher) : publisher_(publisher) {}

  void roomDidReceiveData(platform::room::Room&, const std::shared_ptr<platform::room::RemoteParticipant>&,
                          std::span<const std::uint8_t> payload, const std::string& topic) override {
    if (topic != kControlTopic) return;
    const auto message = platform::parseJson(payload);
    if (!message || !message->is_object()) return;
    const auto type = message->find("type");
    if (type == message->end() || !type->is_string()) return;
    const auto& text = type->get_ref<const std::string&>();
    if (text == "keyframe-request" || text == "refresh-request") publisher_.requestKeyframe();
    if (text == "metadata-request") publisher_.requestSideData();
  }

 private:
  Publisher& publisher_;
};

}  // namespace

std::shared_ptr<platform::room::RoomDelegate> listenForRoomControl(platform::room::Room& room, Publisher& publisher) {
  auto listener = std::make_shared<RoomControlListener>(publisher);
  room.addDelegate(listener);
  return listener;
}

PublisherHooks withRoomSideChannel(std::weak_ptr<platform::room::Room> room, PublisherHooks hooks) {
  hooks.onMetadata = publishing(room, kMetadataTopic, true, std::move(hooks.onMetadata));
  hooks.onColour = publishing(room, kColourTopic, true, std::move(hooks.onColour));
  hooks.onTimecode = publishing(room, kTimecodeTopic, false, std::move(hooks.onTimecode));
  return hooks;
}

}  // namespace qel::publish
