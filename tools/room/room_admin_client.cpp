#include "room/room_admin_client.hpp"

#include <future>
#include <memory>
#include <optional>

#include "platform/room/network/room_channel.hpp"
#include "platform/room/network/room_wire.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qel::room_server {

namespace wire = platform::room::wire;

std::expected<void, std::string> registerRoomGrant(const RoomAdminTarget& target, const std::string& secret,
                                                   const std::string& token, const platform::room::LoopbackGrant& grant,
                                                   platform::Duration timeout) {
  using Result = std::expected<void, std::string>;
  platform::SerialQueue queue("qel.room.admin", "qel-room-admin");
  auto promise = std::make_shared<std::promise<Result>>();
  auto answered = std::make_shared<bool>(false);
  auto result = promise->get_future();
  std::shared_ptr<platform::room::RoomChannel> channel;
  platform::TimerHandle timer;

  queue.sync([&] {
    const auto finish = [promise, answered](Result value) {
      if (std::exchange(*answered, true)) return;
      promise->set_value(std::move(value));
    };
    auto opened = platform::room::RoomChannel::open(
        queue, {target.host, target.port, {}},
        {.ready = {},
         .record =
             [finish](wire::ServiceRecord record) {
               if (std::holds_alternative<wire::DoneAnswer>(record)) return finish({});
               if (const auto* error = std::get_if<wire::ErrorAnswer>(&record)) {
                 return finish(std::unexpected("the room service refused the grant: " + error->message));
               }
               finish(std::unexpected(std::string("the room service answered something else")));
             },
         .closed = [finish](std::string reason) { finish(std::unexpected("room service: " + reason)); }});
    if (!opened) return finish(std::unexpected("room service: " + opened.error()));
    channel = *opened;
    channel->send(wire::GrantCall{1, secret, token, grant});
    timer = queue.after(timeout, [finish] { finish(std::unexpected(std::string("room service: no answer in time"))); });
  });
  auto value = result.get();
  queue.sync([&] {
    timer.cancel();
    if (channel) channel->close();
    channel.reset();
  });
  return value;
}

}  // namespace qel::room_server
