/*
 * Ties a publisher to a room in both directions. Going out, each side-data hook is wrapped so that
 * a payload first reaches the hook that was there before and is then published to the room. Coming
 * in, a delegate turns viewers' JSON control messages into calls on the publisher and log lines. A
 * room that is gone, an empty hook or log and a null sender are all tolerated.
 */
#include "room_side_channel.hpp"

#include "platform/data/json.hpp"
#include "platform/data/json_object_reader.hpp"
#include "platform/room/room.hpp"
#include "platform/room/participant.hpp"
#include "platform/room/room_delegate.hpp"

namespace qel::publish {
namespace {

using Hook = std::function<void(const std::vector<std::uint8_t>&)>;

// The topic is copied into the closure because a string_view does not own its text. The weak
// pointer is locked anew for each payload, so a stored hook does not keep the room alive between
// calls.
Hook publishing(std::weak_ptr<platform::room::Room> weak, std::string_view topic, bool reliable, Hook next) {
  return [weak = std::move(weak), topic = std::string(topic), reliable,
          next = std::move(next)](const std::vector<std::uint8_t>& payload) {
    // Ahead of the room checks, so the earlier hook still gets its payload when there is no room.
    if (next) next(payload);
    const auto room = weak.lock();
    if (!room) return;
    const auto local = room->localParticipant();
    if (!local) return;
    // A room that is not connected refuses; the next repetition tries again.
    local->publishData(payload, platform::room::DataPublishOptions{topic, reliable, {}}, [](auto) {});
  };
}

// Identities come from the room service; only printable ASCII of them goes
// into a log line.
std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, 128)) out += (c >= 0x20 && c < 0x7F) ? c : '?';
  return out;
}

class RoomControlListener final : public platform::room::RoomDelegate {
 public:
  RoomControlListener(Publisher& publisher, std::function<void(const std::string&)> log)
      : publisher_(publisher), log_(std::move(log)) {}

  void roomDidReceiveData(platform::room::Room&, const std::shared_ptr<platform::room::RemoteParticipant>& sender,
                          std::span<const std::uint8_t> payload, const std::string& topic) override {
    if (topic != kControlTopic && topic != kEditorialControlTopic) return;
    const auto message = platform::parseJson(payload);
    if (!message || !message->is_object()) return;
    const auto type = message->find("type");
    if (type == message->end() || !type->is_string()) return;
    const auto& text = type->get_ref<const std::string&>();
    if (text == "keyframe-request" || text == "refresh-request") {
      publisher_.requestKeyframe();
      note("keyframe request", sender);
    } else if (text == "metadata-request") {
      publisher_.requestSideData();
      note("description request", sender);
    } else if (text == "codec-capabilities" || text == "codec-request") {
      // The type needs no printable(): it equals one of the two literals just compared.
      note("codec announcement (" + text + ")", sender);
    }
  }

 private:
  void note(const std::string& what, const std::shared_ptr<platform::room::RemoteParticipant>& sender) const {
    if (!log_) return;
    const auto identity = sender ? sender->identity() : std::nullopt;
    log_("room: " + what + " from " + (identity ? printable(*identity) : std::string("the service")));
  }

  Publisher& publisher_;
  std::function<void(const std::string&)> log_;
};

}  // namespace

std::shared_ptr<platform::room::RoomDelegate> listenForRoomControl(platform::room::Room& room, Publisher& publisher,
                                                                   std::function<void(const std::string&)> log) {
  auto listener = std::make_shared<RoomControlListener>(publisher, std::move(log));
  room.addDelegate(listener);
  return listener;
}

PublisherHooks withRoomSideChannel(std::weak_ptr<platform::room::Room> room, PublisherHooks hooks) {
  hooks.room = room;
  // The old hook is moved into the wrapper before the result is assigned over it, so wrapping the
  // same hooks twice would publish each payload twice.
  hooks.onMetadata = publishing(room, kMetadataTopic, true, std::move(hooks.onMetadata));
  hooks.onColour = publishing(room, kColourTopic, true, std::move(hooks.onColour));
  hooks.onTimecode = publishing(room, kTimecodeTopic, false, std::move(hooks.onTimecode));
  return hooks;
}

}  // namespace qel::publish
