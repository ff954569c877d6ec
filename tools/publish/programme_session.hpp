// The programme on the sending side's own road: the programme's picture and
// sound as capture sources -> the session orchestrator (the colour session's
// profile, the options' encoder configuration and audio settings, bit rate
// adaptation off) -> the stream sender the transport service makes ->
// the relay. Each encoded picture goes out with the SMPTE timecode of its
// programme frame.
//
//   auto session = ProgrammeSession::start(options);   // H.264 or HEVC
//   if (!session) { ... session.error().message ... }
//   ...
//   (*session)->stop();
//
// The sender needs a connected room: a caller's room (the one the program
// joined as the streamer), or else a loopback room of the session's own,
// named after the relay room, with the streamer alone in it. With no other
// participant there the sender's direct paths stay unused and everything
// goes through the relay; and as no viewer can ask it for the description
// there, the current description and colour metadata go out again once a
// second (same revision) for viewers joining the relay late.
//
// The session's own description and colour block reach the sender through
// the streamer's sender bridge, which also hands viewers' capability
// reports and codec requests to the session; their keyframe requests reach
// the encoder.
//
// Thread note: start and stop on one thread; the accessors from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "core/encoded_frame_data.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"
#include "programme.hpp"
#include "publish_options.hpp"
#include "transport/description/stream_metadata.hpp"

namespace qel::platform::room {
class LoopbackRoom;
class LoopbackRoomLink;
}  // namespace qel::platform::room

namespace qel::services {
class SessionOrchestrator;
class StreamerSenderBridge;
class TransportService;
}  // namespace qel::services

namespace qel::transport {
class HybridStreamSender;
}

namespace qel::publish {

struct ProgrammeSessionError {
  int exitStatus = 1;
  std::string message;  // one line
};

class ProgrammeSession {
 public:
  // Connects the relay, then starts the sources. Errors: options the
  // publisher refuses or an AV1 programme (status 2), the relay refused or
  // could not be reached, the encoder or a source failed to start (1).
  static std::expected<std::unique_ptr<ProgrammeSession>, ProgrammeSessionError> start(
      PublishOptions options, std::shared_ptr<platform::room::Room> room = nullptr);
  // Stops.
  ~ProgrammeSession();
  ProgrammeSession(const ProgrammeSession&) = delete;
  ProgrammeSession& operator=(const ProgrammeSession&) = delete;

  // Ends the sources, the session and the stream; the pictures already
  // handed to the sender leave first (within a bound).
  void stop();

  // Pictures the encoder handed out and the sender took.
  std::uint64_t framesSent() const { return framesSent_.load(); }
  std::uint64_t audioPacketsSent() const { return audioPacketsSent_.load(); }
  // The description as the sender last published it (revision stamped).
  std::optional<transport::StreamMetadata> description() const;
  const std::shared_ptr<transport::HybridStreamSender>& sender() const { return sender_; }
  const std::shared_ptr<services::SessionOrchestrator>& orchestrator() const { return orchestrator_; }
  const std::shared_ptr<platform::room::Room>& room() const { return room_; }

 private:
  ProgrammeSession(PublishOptions options, core::VideoEncoderConfig config);
  std::expected<void, ProgrammeSessionError> joinOwnRoom();
  std::expected<void, ProgrammeSessionError> startStream();
  std::expected<void, ProgrammeSessionError> startSources();
  transport::StreamMetadata makeDescription() const;
  void sendPicture(const core::EncodedFrameData& frame);
  void startSideDataResend();

  const PublishOptions options_;
  const core::VideoEncoderConfig config_;
  const ProgrammeClock clock_;
  platform::SerialQueue main_{"com.qel.publish.main", "publish-main"};
  std::shared_ptr<platform::room::LoopbackRoom> ownService_;
  std::unique_ptr<platform::room::LoopbackRoomLink> ownLink_;
  std::shared_ptr<platform::room::Room> room_;
  bool ownRoom_ = false;
  std::shared_ptr<services::TransportService> service_;
  std::shared_ptr<transport::HybridStreamSender> sender_;
  std::shared_ptr<services::SessionOrchestrator> orchestrator_;
  std::unique_ptr<services::StreamerSenderBridge> bridge_;
  std::optional<platform::Task<void>> resend_;
  transport::StreamMetadata description_;
  std::atomic<std::uint64_t> framesSent_{0};
  std::atomic<std::uint64_t> audioPacketsSent_{0};
  bool stopped_ = false;
};

}  // namespace qel::publish
