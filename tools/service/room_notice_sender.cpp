#include "service/room_notice_sender.hpp"

#include <cstdint>
#include <span>
#include <utility>

#include "platform/runtime/log.hpp"
#include "room/room_admin_client.hpp"

namespace qel::service {

RoomNoticeSender::RoomNoticeSender(ServiceRoomServiceTarget target, platform::Duration timeout)
    : target_(std::move(target)), timeout_(timeout) {}

void RoomNoticeSender::send(const std::string& room, const std::string& topic, const std::string& payload) {
  Notice notice{room, topic, payload};
  {
    const std::lock_guard lock(mutex_);
    if (!waiting_.insert(notice).second) return;
  }
  queue_.post([this, notice = std::move(notice)] { deliver(notice); });
}

void RoomNoticeSender::deliver(const Notice& notice) {
  {
    // From here on a new change needs a notice of its own: this one may
    // already be on its way.
    const std::lock_guard lock(mutex_);
    waiting_.erase(notice);
  }
  const auto& [room, topic, payload] = notice;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  const auto sent =
      room_server::sendRoomData({target_.host, target_.port}, target_.adminSecret, room, topic, bytes, timeout_);
  if (!sent) platform::logger("qel.service")->warn("a room notice on {} was not sent: {}", topic, sent.error());
}

ReviewNotifier RoomNoticeSender::notifier(ServiceRoomServiceTarget target) {
  auto sender = std::make_shared<RoomNoticeSender>(std::move(target));
  return [sender](const std::string& room, const std::string& topic, const std::string& payload) {
    sender->send(room, topic, payload);
  };
}

}  // namespace qel::service
