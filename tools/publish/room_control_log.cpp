#include "room_control_log.hpp"

#include "platform/data/json.hpp"
#include "platform/data/json_object_reader.hpp"
#include "platform/room/participant.hpp"
#include "platform/room/room.hpp"
#include "platform/room/room_delegate.hpp"

namespace qel::publish {
namespace {

// Identities come from the room service; only printable ASCII of them goes
// into a log line.
std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, 128)) out += (c >= 0x20 && c < 0x7F) ? c : '?';
  return out;
}

class RoomControlLog final : public platform::room::RoomDelegate {
 public:
  explicit RoomControlLog(std::function<void(const std::string&)> log) : log_(std::move(log)) {}

  void roomDidReceiveData(platform::room::Room&, const std::shared_ptr<platform::room::RemoteParticipant>& sender,
                          std::span<const std::uint8_t> payload, const std::string& topic) override {
    if (topic != kControlTopic && topic != kEditorialControlTopic) return;
    const auto message = platform::parseJson(payload);
    if (!message || !message->is_object()) return;
    const auto type = message->find("type");
    if (type == message->end() || !type->is_string()) return;
    const auto& text = type->get_ref<const std::string&>();
    if (text == "keyframe-request" || text == "refresh-request") {
      note("keyframe request", sender);
    } else if (text == "metadata-request") {
      note("description request", sender);
    } else if (text == "codec-capabilities" || text == "codec-request") {
      note("codec announcement (" + text + ")", sender);
    }
  }

 private:
  void note(const std::string& what, const std::shared_ptr<platform::room::RemoteParticipant>& sender) const {
    if (!log_) return;
    const auto identity = sender ? sender->identity() : std::nullopt;
    log_("room: " + what + " from " + (identity ? printable(*identity) : std::string("the service")));
  }

  std::function<void(const std::string&)> log_;
};

}  // namespace

std::shared_ptr<platform::room::RoomDelegate> listenForRoomControl(platform::room::Room& room,
                                                                   std::function<void(const std::string&)> log) {
  auto listener = std::make_shared<RoomControlLog>(std::move(log));
  room.addDelegate(listener);
  return listener;
}

}  // namespace qel::publish
