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
  // after the source's end), stop() or `limit`; true when the programme's
  // duration is through. Without a duration only stop() or the limit end it.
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
  std::expected<void, ProgrammeSessionError> startStream();
  transport::StreamMetadata makeDescription() const;
  // On the encoders' threads.
  void sendPicture(const core::EncodedFrameData& frame);
  void sendSound(const core::EncodedAudio& unit);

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
  std::unique_ptr<services::StreamerSenderBridge> bridge_;
  transport::StreamMetadata description_;
  // The encoders' output before the stream started, and the session's first
  // description that starts it.
  std::mutex mediaLock_;
  std::condition_variable firstPublished_;
  bool live_ = false;                                                                       // mediaLock_
  std::vector<core::EncodedFrameData> heldPictures_;                                        // mediaLock_
  std::vector<core::EncodedAudio> heldSound_;                                               // mediaLock_
  std::optional<core::StreamMetadata> firstSummary_;                                        // mediaLock_
  std::optional<std::pair<core::VideoEncoderConfig, transport::ColorConfig>> firstColour_;  // mediaLock_
  std::atomic<std::uint64_t> framesEncoded_{0};
  std::atomic<std::uint64_t> lastFramePlusOne_{0};  // the latest picture's programme frame + 1
  // waitUntilSent's view of the pictures' progress (its one caller's).
  std::uint64_t encodedSeen_ = 0;
  std::chrono::steady_clock::time_point lastProgress_ = std::chrono::steady_clock::now();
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
