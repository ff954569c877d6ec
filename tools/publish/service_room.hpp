// The room qel_publish takes from the service (--service): the streamer
// connect through a StreamerServiceSession on a queue of its own, and the
// room's description put in place of the options' own room, relay and
// session type.
//
//   auto room = connectThroughService(options);   // nothing to do without options.serviceUrl
//   if (!room) { ... room.error() ... }             // one line, no secret
//   ...                                            // join the room, send
//   hooks.service = (*room)->session();            // the publisher: refresh, quality report
//
// The session lives as long as the ServiceRoom; its refresh and
// session-quality tasks run once the publisher's stream runs
// (StreamerServiceTasks: the new publisher tokens into the sender's
// transport, the windows sampled from its session) and end before the
// programme stops.
//
// Thread note: connectThroughService blocks its caller (any thread but the
// session's queue); a ServiceRoom is owned by one thread.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/serial_queue.hpp"
#include "publish_options.hpp"
#include "services/room_info.hpp"
#include "services/streamer/streamer_service_session.hpp"

namespace qel::publish {

class ServiceRoom {
 public:
  ServiceRoom(std::unique_ptr<platform::SerialQueue> queue,
              std::shared_ptr<services::StreamerServiceSession> session, services::RoomInfo room);
  // Stops the session (within its bound).
  ~ServiceRoom();
  ServiceRoom(ServiceRoom&&) = default;
  ServiceRoom& operator=(ServiceRoom&&) = delete;

  const services::RoomInfo& room() const { return room_; }
  const std::shared_ptr<services::StreamerServiceSession>& session() const { return session_; }

 private:
  std::unique_ptr<platform::SerialQueue> queue_;
  std::shared_ptr<services::StreamerServiceSession> session_;
  services::RoomInfo room_;
};

// With options.serviceUrl: the streamer connect to options.serviceRoomKey
// with the streamer key and stream name, then the room's room service URL
// and token, relay URL and publisher token and its type in place of the
// options' own (the room key names the relay room in messages; the relay
// takes the joined room's name). Without it: nothing. The error is one
// line, the service client's text or what the room lacks, never the key.
std::expected<std::optional<ServiceRoom>, std::string> connectThroughService(PublishOptions& options);

}  // namespace qel::publish
