/*
 * Makes single admin calls to a room server and turns the asynchronous answer into a return value.
 * registerRoomGrant() and sendRoomData() encode their call first, so one that cannot be encoded or
 * is too long opens no connection. adminCall() then opens a channel on a queue of its own, sends
 * the record and blocks on a future. An answer, a closed connection and the timeout all go through
 * one finish(), and the first to arrive decides the result.
 */
#include "room/room_admin_client.hpp"

#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/room/network/room_channel.hpp"
#include "platform/room/network/room_wire.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qel::room_server {

namespace {

namespace wire = platform::room::wire;
using Result = std::expected<void, std::string>;

// One call on a connection of its own: `record` is the encoded call,
// `what` names it in a refusal.
Result adminCall(const RoomAdminTarget& target, const std::vector<std::uint8_t>& record, const std::string& what,
                 platform::Duration timeout) {
  // Refused here rather than by the server, which would close the
  // connection on it without a word about why.
  if (record.size() > wire::kMaxUnjoinedRecordBytes) {
    return std::unexpected("the " + what + " is over " + std::to_string(wire::kMaxUnjoinedRecordBytes) + " bytes");
  }
  // The queue is declared before channel and timer, so it outlives them. It is not the caller's,
  // because the caller is about to block in get() while the answer is still to be handled.
  platform::SerialQueue queue("qel.room.admin", "qel-room-admin");
  auto promise = std::make_shared<std::promise<Result>>();
  auto answered = std::make_shared<bool>(false);
  auto result = promise->get_future();
  std::shared_ptr<platform::room::RoomChannel> channel;
  platform::TimerHandle timer;

  queue.sync([&] {
    // A second set_value() on a promise throws, so every call after the first is turned away: a
    // close that follows the answer changes nothing. Copies of finish share the promise and the
    // flag, so a late callback still finds them alive.
    const auto finish = [promise, answered](Result value) {
      if (std::exchange(*answered, true)) return;
      promise->set_value(std::move(value));
    };
    auto opened = platform::room::RoomChannel::open(
        queue, {target.host, target.port, {}},
        {.ready = {},
         .record =
             [finish, what](wire::ServiceRecord answer) {
               if (std::holds_alternative<wire::DoneAnswer>(answer)) return finish({});
               if (const auto* error = std::get_if<wire::ErrorAnswer>(&answer)) {
                 return finish(std::unexpected("the room service refused the " + what + ": " + error->message));
               }
               finish(std::unexpected(std::string("the room service answered something else")));
             },
         .closed = [finish](std::string reason) { finish(std::unexpected("room service: " + reason)); }});
    // finish() fills the future here too, so get() below returns at once; channel stays null,
    // which the cleanup checks.
    if (!opened) return finish(std::unexpected("room service: " + opened.error()));
    channel = *opened;
    channel->sendEncoded(record, false);
    timer = queue.after(timeout, [finish] { finish(std::unexpected(std::string("room service: no answer in time"))); });
  });
  auto value = result.get();
  // Cleanup runs on the queue, where channel and timer were made, and before the queue itself is
  // destroyed at return.
  queue.sync([&] {
    timer.cancel();
    if (channel) channel->close();
    channel.reset();
  });
  return value;
}

// A value the encoder refuses (a text over its limit) is the caller's
// mistake, reported as one line.
template <class Call>
std::expected<std::vector<std::uint8_t>, std::string> encoded(const Call& call, const std::string& what) {
  try {
    return wire::encode(wire::ClientRecord(call));
  } catch (const std::invalid_argument& error) {
    return std::unexpected("the " + what + " cannot be sent: " + error.what());
  }
}

}  // namespace

Result registerRoomGrant(const RoomAdminTarget& target, const std::string& secret, const std::string& token,
                         const platform::room::LoopbackGrant& grant, platform::Duration timeout) {
  const auto record = encoded(wire::GrantCall{1, secret, token, grant}, "grant");
  if (!record) return std::unexpected(record.error());
  return adminCall(target, *record, "grant", timeout);
}

Result sendRoomData(const RoomAdminTarget& target, const std::string& secret, const std::string& room,
                    const std::string& topic, std::span<const std::uint8_t> payload, platform::Duration timeout) {
  // Checked before the payload is copied; a payload of exactly the limit passes, and so does an
  // empty one.
  if (payload.size() > wire::kMaxServerDataPayloadBytes) {
    return std::unexpected("a data message of " + std::to_string(payload.size()) + " bytes is over the limit of " +
                           std::to_string(wire::kMaxServerDataPayloadBytes) + " bytes");
  }
  const auto bytes = std::make_shared<const std::vector<std::uint8_t>>(payload.begin(), payload.end());
  const auto record = encoded(wire::ServerDataCall{1, secret, room, topic, bytes}, "data message");
  if (!record) return std::unexpected(record.error());
  return adminCall(target, *record, "data message", timeout);
}

}  // namespace qel::room_server
