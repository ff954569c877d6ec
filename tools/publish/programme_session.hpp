// The programme on the sending side's own road: the programme's picture and
// sound as capture sources -> the session orchestrator (the profile of the
// room's type, colour when the room has none, the options' encoder
// configuration and audio settings, bit rate adaptation off) -> the stream sender the transport service makes ->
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
// The options' schedule acts at the first picture whose time reaches each
// change, once the pictures before it have gone out: a colour or size
// switch moves the running encoder to the new configuration (the encoder's
// own update path) and the pictures to the new format, and a publication
// gate holds the video until the new description and colour message are
// out, then lets it through from its first IDR picture; a pause leaves the
// pictures and sound of its span out (the next picture, a keyframe, carries
// the number and time the clock stands at); a restart stops the stream and
// starts it again with the same stream id, a start time at least a second
// later and a keyframe. Each change is told as an event line.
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

#include "core/encoded_audio.hpp"
#include "core/encoded_frame_data.hpp"
#include "core/stream_metadata.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"
#include "programme.hpp"
#include "programme_keyframe_requests.hpp"
#include "programme_pcm_packing.hpp"
#include "programme_road.hpp"
#include "programme_sender_link.hpp"
#include "publish_options.hpp"
#include "services/streamer/video_configuration_publication_gate.hpp"
#include "transport/description/stream_metadata.hpp"

namespace qel::services {
class SessionOrchestrator;
class StreamerSenderBridge;
}  // namespace qel::services

namespace qel::transport {
class HybridStreamSender;
}

namespace qel::publish {

class ProgrammePicturePacer;
class ProgrammeSound;
class ProgrammeVideoSource;

class ProgrammeSession final : public ProgrammeRoad {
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

  // Ends the sources, the session and the stream; the pictures already
  // handed to the sender leave first (within a bound).
  void stop() override;

  // Waits until the last picture of the duration went to the sender (or,
  // the encoder having dropped it, the pictures stopped for half a second
  // after the source's end) and so did the sound of the duration, stop()
  // or `limit`; true when the programme's duration is through. Without a
  // duration only stop() or the limit end it.
  bool waitUntilSent(std::chrono::steady_clock::duration limit) override;

  // Pictures the encoder handed out, and of them those the sender took.
  std::uint64_t framesEncoded() const override { return framesEncoded_.load(); }
  std::uint64_t framesSent() const override { return framesSent_.load(); }
  std::uint64_t keyframesSent() const override { return keyframesSent_.load(); }
  std::uint64_t keyframeRequests() const override { return keyframeRequests_.load(); }
  // The pictures encoded when the latest viewer keyframe request came.
  std::optional<std::uint64_t> lastKeyframeRequestFrame() const override;
  std::uint64_t audioPacketsSent() const override { return audioPacketsSent_.load(); }
  std::uint64_t bytesSent() const override;
  // An operator's request: the next picture a keyframe.
  void requestKeyframe() override;
  // The description as the sender last published it (revision stamped).
  std::optional<transport::StreamMetadata> description() const override;
  const std::shared_ptr<transport::HybridStreamSender>& sender() const { return sender_; }
  const std::shared_ptr<services::SessionOrchestrator>& orchestrator() const { return orchestrator_; }
  const std::shared_ptr<platform::room::Room>& room() const { return room_; }

 private:
  ProgrammeSession(PublishOptions options, core::VideoEncoderConfig config, ProgrammeSessionEvents events);
  void keyframeRequested();
  std::expected<void, ProgrammeSessionError> startSources();
  // waitUntilSent's test of the pictures (its one caller's).
  bool picturesThrough();
  std::expected<void, ProgrammeSessionError> startStream();
  transport::StreamMetadata makeDescription() const;
  // On the encoders' threads. A picture is taken (held while the stream
  // has not started or the gate is closed), passed through the gate, then
  // sent (`admitted`) or counted as dropped.
  void takePicture(const core::EncodedFrameData& frame);
  void passPicture(const core::EncodedFrameData& frame);
  void sendPicture(const core::EncodedFrameData& frame, bool admitted);
  void sendSound(const core::EncodedAudio& unit);
  // The gate: the session observed a configuration; a description went out
  // (on the main queue); the held pictures go on (on the gate's queue).
  void observed(const core::VideoEncoderConfig& config, const transport::ColorConfig& colour);
  void published(const core::VideoEncoderConfig& config);
  void passHeldPictures();
  void passHeldPicturesLocked();  // mediaLock_ held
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
  platform::SerialQueue main_{"com.qel.publish.main", "publish-main"};
  ProgrammeSenderLink link_{main_};
  std::shared_ptr<platform::room::Room> room_;
  std::shared_ptr<transport::HybridStreamSender> sender_;
  std::shared_ptr<services::SessionOrchestrator> orchestrator_;
  std::shared_ptr<ProgrammePicturePacer> pictures_;  // held until the stream starts
  std::shared_ptr<ProgrammeSound> sound_;            // none with --no-audio
  std::shared_ptr<ProgrammeVideoSource> drawing_;    // draws the pictures the pacer hands out
  std::unique_ptr<services::StreamerSenderBridge> bridge_;
  transport::StreamMetadata description_;
  // The encoders' output before the stream started, and the session's first
  // description that starts it.
  std::mutex mediaLock_;
  std::condition_variable firstPublished_;
  bool live_ = false;                                                                       // mediaLock_
  std::vector<core::EncodedFrameData> heldPictures_;                                        // mediaLock_
  bool passingHeld_ = false;                                                                // mediaLock_
  transport::ColorConfig colour_;                                                           // mediaLock_
  // Closed from a change until its description went out.
  services::VideoConfigurationPublicationGate gate_;
  platform::SerialQueue gateQueue_{"com.qel.publish.gate", "publish-gate"};
  bool publishing_ = true;  // main_: the bridge's publications still open the gate
  // The schedule (capture thread): the next change, the current format,
  // the frame a pause ends at, the pictures handed to the encoder.
  std::size_t nextChange_ = 0;
  PublishOptions format_;
  std::optional<std::uint64_t> resumeAt_;
  std::uint64_t picturesTaken_ = 0;
  std::atomic<std::uint64_t> picturesPassed_{0};
  std::vector<core::EncodedAudio> heldSound_;                                               // mediaLock_
  std::optional<core::StreamMetadata> firstSummary_;                                        // mediaLock_
  std::optional<std::pair<core::VideoEncoderConfig, transport::ColorConfig>> firstColour_;  // mediaLock_
  std::atomic<std::uint64_t> framesEncoded_{0};
  std::atomic<std::uint64_t> lastFramePlusOne_{0};  // the latest picture's programme frame + 1
  // waitUntilSent's view of the pictures' progress (its one caller's).
  std::uint64_t encodedSeen_ = 0;
  std::chrono::steady_clock::time_point lastProgress_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration longestEncoderWait_{};
  std::shared_ptr<std::atomic<bool>> sourceEnded_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::uint64_t> framesSent_{0};
  std::atomic<std::uint64_t> keyframesSent_{0};
  std::atomic<std::uint64_t> keyframeRequests_{0};
  ProgrammeKeyframeRequests requestOrigins_;
  std::atomic<std::uint64_t> lastRequestFramePlusOne_{0};  // 0: none yet
  std::atomic<bool> keyframeToAnnounce_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> audioPacketsSent_{0};
  bool stopped_ = false;
};

}  // namespace qel::publish
