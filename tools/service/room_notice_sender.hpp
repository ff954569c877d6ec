// The service's notices into the rooms of a room service (qel_room, or a
// LocalRoomService), sent through its admin call as the service itself:
// participants get them with no sender, which is how they tell the
// service's word from a peer's.
//
//   options.reviewNotifier = RoomNoticeSender::notifier(*options.roomService);
//
// A send opens a connection and waits for the answer, so notices go out on
// a queue of their own, one after another, and the request that made one
// is answered without waiting for the room service. A notice still waiting
// to go is not queued again: it tells the room the same news when it goes.
// A notice that cannot be sent is one warning line, without its room,
// payload or the secret.
//
// Threads: send() from any thread. The destructor, from any thread but the
// sender's queue, waits for the notices already queued.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include "platform/runtime/clocks.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "service/local_service.hpp"

namespace qel::service {

class RoomNoticeSender {
 public:
  // A room service on the same machine answers in milliseconds.
  static constexpr platform::Duration kDefaultTimeout = std::chrono::seconds(5);

  explicit RoomNoticeSender(ServiceRoomServiceTarget target, platform::Duration timeout = kDefaultTimeout);

  // Queues the notice and returns at once.
  void send(const std::string& room, const std::string& topic, const std::string& payload);

  // A notifier for LocalServiceOptions that owns a sender.
  static ReviewNotifier notifier(ServiceRoomServiceTarget target);

 private:
  using Notice = std::tuple<std::string, std::string, std::string>;  // room, topic, payload

  void deliver(const Notice& notice);

  const ServiceRoomServiceTarget target_;
  const platform::Duration timeout_;
  std::mutex mutex_;
  std::set<Notice> waiting_;  // guarded by mutex_
  // Last: destroyed first, so the notices it drains find the rest alive.
  platform::SerialQueue queue_{"qel.service.room-notices", "qel-notices"};
};

}  // namespace qel::service
