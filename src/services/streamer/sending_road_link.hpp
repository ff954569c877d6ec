// A sending session's way to its viewers: the transport service, the one
// stream sender it makes in the session's room for the session's type,
// and the relay connected before the stream starts.
//
//   SendingRoadLink link(mainQueue);
//   if (auto opened = link.open(options, room, onMode); !opened) { ... }
//   link.startStream(description, colour);
//   ... link.sender()->... ; link.sendTimecode(timecode);
//   link.close();
//
// The mode handler is installed on the service before the sender is made,
// so not even the relay's first mode is missed. A player's requests on the
// editorial rooms' control topic reach the sender's intake too
// (sending_road_room_control.hpp).
//
// In a room where no viewer can ask the sender for the description (a
// room of the program's own, with the streamer alone in it)
// startSideDataResend() sends the current description and colour metadata
// again once a second (same revision) for viewers joining the relay late.
//
// Thread note: open, startStream, publish, drain and close on one thread
// (never the main queue's); sendTimecode from any thread. The mode handler
// is called on the sender's callback thread.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/session_profile.hpp"
#include "core/smpte_timecode.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"
#include "services/streamer/sending_road_outcome.hpp"
#include "services/streamer/transport_service.hpp"
#include "transport/description/color_config.hpp"
#include "transport/description/stream_metadata.hpp"
#include "transport/hybrid/hybrid_p2p_transport.hpp"

namespace qel::transport {
class HybridStreamSender;
}

namespace qel::services::streamer {

struct SendingRoadLinkOptions {
  // The room's type: the sender's profile (its direct side, its tiers).
  core::SessionType sessionType = core::SessionType::colour;
  std::string relayUrl;
  std::string relayToken;
  // The relay room, for messages.
  std::string relayRoom;
  // How the transports are made (factory, path sources, discovery); their
  // main loop is the link's.
  transport::HybridP2PTransportOptions transports{};
  // Timeouts and limits; the service fits the rest to the session type.
  transport::HybridTransportConfig transport{};
  // No viewer can ask for the description in the room: it goes out again
  // once a second.
  bool resendSideData = false;
};

class SendingRoadLink {
 public:
  // `main` runs the sender's tasks; it must outlive the link.
  explicit SendingRoadLink(platform::SerialQueue& main);
  // Closes.
  ~SendingRoadLink();
  SendingRoadLink(const SendingRoadLink&) = delete;
  SendingRoadLink& operator=(const SendingRoadLink&) = delete;

  // Makes the sender in `room` (connected) and connects the relay. Errors
  // (status 1): the relay refused or could not be reached.
  std::expected<void, SendingRoadError> open(SendingRoadLinkOptions options, std::shared_ptr<platform::room::Room> room,
                                             TransportService::ModeChangeHandler onMode = {});
  // Starts the stream with `description`, then sends the colour message.
  std::expected<void, SendingRoadError> startStream(const transport::StreamMetadata& description,
                                                    const transport::ColorConfig& colour);
  // A new description of the stream (the sender stamps its revision), then
  // its colour message: before the first picture it describes.
  void publish(const transport::StreamMetadata& description, const transport::ColorConfig& colour);
  // The label of one frame: with the media, and into the room for viewers
  // there (a failed publication loses one label).
  void sendTimecode(const core::SMPTETimecode& timecode);
  // With resendSideData only: the side data again once a second.
  void startSideDataResend();
  // Waits (at most `limit`) until the sender's queue and the relay leg's
  // sends are empty and the relay acknowledged every stream byte sent.
  void drain(std::chrono::steady_clock::duration limit);
  // Forgets the mode handler, ends the re-send, runs `beforeTeardown` on the
  // main queue and tears the transport down. Once.
  void close(const std::function<void()>& beforeTeardown = {});

  SendingRoadError relayRefused() const;
  const std::shared_ptr<transport::HybridStreamSender>& sender() const { return sender_; }
  const std::shared_ptr<TransportService>& service() const { return service_; }
  const std::shared_ptr<platform::room::Room>& room() const { return room_; }

 private:
  platform::SerialQueue& main_;
  SendingRoadLinkOptions options_;
  std::shared_ptr<platform::room::Room> room_;
  std::shared_ptr<TransportService> service_;
  std::shared_ptr<transport::HybridStreamSender> sender_;
  std::shared_ptr<platform::room::RoomDelegate> roomControl_;
  std::optional<platform::Task<void>> resend_;
  bool closed_ = false;
};

}  // namespace qel::services::streamer
