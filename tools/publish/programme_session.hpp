// The programme on a sending road: the programme's picture and sound as
// the road's source (not live: every picture is sent, none dropped for
// back-pressure), with the options' encoder configuration and audio
// settings, in the room's session type. Each encoded picture goes out with
// the SMPTE timecode of its programme frame.
//
//   auto session = ProgrammeSession::start(options);   // H.264 or HEVC
//   if (!session) { ... session.error().message ... }
//   ...
//   (*session)->stop();
//
// The road needs a connected room: a caller's room (the one the program
// joined as the streamer), or else a loopback room of the session's own
// (programme_room.hpp).
//
// The options' schedule acts at the first picture whose time reaches each
// change, once the pictures before it have gone out: a colour or size
// switch moves the running encoder to the new configuration (the encoder's
// own update path) and the pictures to the new format, and the road's
// publication gate holds the video until the new description and colour
// message are out, then lets it through from its first IDR picture; a
// pause leaves the pictures and sound of its span out (the next picture, a
// keyframe, carries the number and time the clock stands at); a restart
// stops the stream and starts it again with the same stream id, a start
// time at least a second later and a keyframe. Each change is told as an
// event line.
//
// Thread note: start and stop on one thread; the accessors from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/encoded_frame_data.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "programme.hpp"
#include "programme_pcm_packing.hpp"
#include "programme_road.hpp"
#include "programme_room.hpp"
#include "publish_options.hpp"
#include "road_session.hpp"
#include "services/streamer/sending_road.hpp"
#include "transport/description/stream_metadata.hpp"

namespace qel::services {
class SessionOrchestrator;
}  // namespace qel::services

namespace qel::transport {
class HybridStreamSender;
}

namespace qel::publish {

class ProgrammePicturePacer;
class ProgrammeSound;
class ProgrammeVideoSource;

class ProgrammeSession final : public RoadSession {
 public:
  // Connects the relay, then starts the sources. Errors: options the
  // publisher refuses or an AV1 programme (status 2), the relay refused or
  // could not be reached, the encoder or a source failed to start (1).
  // With a duration the sources end there: the pictures and sound of the
  // programme before it are sent, nothing after it.
  static std::expected<std::unique_ptr<ProgrammeSession>, ProgrammeSessionError> start(
      PublishOptions options, std::shared_ptr<platform::room::Room> room = nullptr, ProgrammeSessionEvents events = {});
  // Stops.
  ~ProgrammeSession() override;
  ProgrammeSession(const ProgrammeSession&) = delete;
  ProgrammeSession& operator=(const ProgrammeSession&) = delete;

  // Waits until the last picture of the duration went to the sender (or,
  // the encoder having dropped it, the pictures stopped for half a second
  // after the source's end) and so did the sound of the duration, stop()
  // or `limit`; true when the programme's duration is through. Without a
  // duration only stop() or the limit end it.
  bool waitUntilSent(std::chrono::steady_clock::duration limit) override;

  const std::shared_ptr<transport::HybridStreamSender>& sender() const { return road_->sender(); }
  const std::shared_ptr<services::SessionOrchestrator>& orchestrator() const { return road_->orchestrator(); }
  const std::shared_ptr<platform::room::Room>& room() const { return road_->room(); }

 private:
  ProgrammeSession(PublishOptions options, core::VideoEncoderConfig config, ProgrammeSessionEvents events);
  // The programme as the road's source, and what it knows of its stream.
  services::streamer::SendingSource makeSource();
  services::streamer::SendingRoadStream makeStream();
  services::streamer::SendingPictureLabel label(const core::EncodedFrameData& frame);
  // waitUntilSent's test of the pictures (its one caller's).
  bool picturesThrough();
  // The schedule, on the capture thread. True when a change was made before
  // `frame`: the capture gives nothing this time, so the encoder takes the
  // change before the picture.
  bool changeBefore(std::uint64_t frame);
  void pictureTaken(std::uint64_t frame);
  void waitForPicturesTaken();
  void switchFormat(const ScheduledChange& change, std::uint64_t frame);
  void pause(const ScheduledChange& change, std::uint64_t frame);
  void restart(std::uint64_t frame);
  // The first frame after a pause of `seconds` at `frame`.
  std::uint64_t resumeFrame(std::uint64_t frame, double seconds) const;
  void announce(const std::string& line) const;

  const PublishOptions options_;
  const core::VideoEncoderConfig config_;
  const ProgrammeSessionEvents events_;
  const ProgrammeClock clock_;
  // PCM goes out packed as asked, described as sent; none for coded sound.
  const std::optional<ProgrammePCMPacking> pcm_;
  // Frames of the duration (none: until stopped).
  const std::optional<std::uint64_t> endFrame_;
  std::shared_ptr<ProgrammePicturePacer> pictures_;  // held until the stream starts
  std::shared_ptr<ProgrammeSound> sound_;            // none with --no-audio
  std::shared_ptr<ProgrammeVideoSource> drawing_;    // draws the pictures the pacer hands out
  // The schedule (capture thread): the next change, the current format,
  // the frame a pause ends at, the pictures handed to the encoder.
  std::size_t nextChange_ = 0;
  PublishOptions format_;
  std::optional<std::uint64_t> resumeAt_;
  std::uint64_t picturesTaken_ = 0;
  std::atomic<std::uint64_t> lastFramePlusOne_{0};  // the latest picture's programme frame + 1
  // waitUntilSent's view of the pictures' progress (its one caller's).
  std::uint64_t encodedSeen_ = 0;
  std::chrono::steady_clock::time_point lastProgress_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration longestEncoderWait_{};
  std::shared_ptr<std::atomic<bool>> sourceEnded_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace qel::publish
