// The programme's way to its viewers on the sending side's own transport:
// a room for the sender (the caller's, or a loopback room of the link's
// own named after the relay room, with the streamer alone in it), the
// stream sender the transport service makes on the relay-only set-up, the
// relay connected before the stream starts.
//
//   ProgrammeSenderLink link(mainQueue);
//   if (auto opened = link.open(options, room); !opened) { ... }
//   link.startStream(description, colour);
//   ... link.sender()->... ; link.sendTimecode(clock.timecode(frame));
//   link.close();
//
// In a caller's room a player's requests on the editorial rooms' control
// topic reach the sender's intake too (programme_room_control.hpp).
//
// In a room of its own no viewer can ask the sender for the description,
// so startSideDataResend() sends the current description and colour
// metadata again once a second (same revision) for viewers joining the
// relay late.
//
// Thread note: open, startStream, drain and close on one thread (never the
// main queue's); sendTimecode from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "core/smpte_timecode.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"
#include "programme_road.hpp"
#include "publish_options.hpp"
#include "transport/description/stream_metadata.hpp"

namespace qel::platform::room {
class LoopbackRoom;
class LoopbackRoomLink;
}  // namespace qel::platform::room

namespace qel::services {
class TransportService;
}

namespace qel::transport {
class HybridStreamSender;
}

namespace qel::publish {

class ProgrammeSenderLink {
 public:
  // `main` runs the sender's tasks; it must outlive the link.
  explicit ProgrammeSenderLink(platform::SerialQueue& main);
  // Closes.
  ~ProgrammeSenderLink();
  ProgrammeSenderLink(const ProgrammeSenderLink&) = delete;
  ProgrammeSenderLink& operator=(const ProgrammeSenderLink&) = delete;

  // Joins `room` (none: a room of its own), makes the sender and connects
  // the relay. Errors (status 1): no room, the relay refused or could not
  // be reached.
  std::expected<void, ProgrammeSessionError> open(const PublishOptions& options,
                                                  std::shared_ptr<platform::room::Room> room);
  // Starts the stream with `description`, then sends the colour message.
  std::expected<void, ProgrammeSessionError> startStream(const transport::StreamMetadata& description,
                                                         const transport::ColorConfig& colour);
  // A new description of the stream (the sender stamps its revision), then
  // its colour message: before the first picture it describes.
  void publish(const transport::StreamMetadata& description, const transport::ColorConfig& colour);
  // The label of one programme frame: with the media, and into the room
  // for viewers there (a failed publication loses one label).
  void sendTimecode(const core::SMPTETimecode& timecode);
  // In a room of its own only: the side data again once a second.
  void startSideDataResend();
  // Waits (at most `limit`) until the sender's queue and the relay leg's
  // sends are empty.
  void drain(std::chrono::steady_clock::duration limit);
  // Ends the re-send, runs `beforeTeardown` on the main queue, tears the
  // transport down and leaves a room of its own. Once.
  void close(const std::function<void()>& beforeTeardown = {});

  ProgrammeSessionError relayRefused() const;
  const std::shared_ptr<transport::HybridStreamSender>& sender() const { return sender_; }
  const std::shared_ptr<platform::room::Room>& room() const { return room_; }
  bool ownsRoom() const { return ownRoom_; }

 private:
  std::expected<void, ProgrammeSessionError> joinOwnRoom(const std::string& name);
  std::expected<void, ProgrammeSessionError> connectRelay(const PublishOptions& options);

  platform::SerialQueue& main_;
  std::string relayUrl_;
  std::string relayRoom_;
  std::shared_ptr<platform::room::LoopbackRoom> ownService_;
  std::unique_ptr<platform::room::LoopbackRoomLink> ownLink_;
  std::shared_ptr<platform::room::Room> room_;
  bool ownRoom_ = false;
  std::shared_ptr<services::TransportService> service_;
  std::shared_ptr<transport::HybridStreamSender> sender_;
  std::shared_ptr<platform::room::RoomDelegate> roomControl_;  // in a caller's room
  std::optional<platform::Task<void>> resend_;
  bool closed_ = false;
};

}  // namespace qel::publish
