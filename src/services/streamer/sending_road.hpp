// One sending session as a program holds it: a source's pictures and sound
// through the session orchestrator to the stream sender the transport
// service makes in the program's room, and the relay.
//
//   auto road = SendingRoad::open(mainQueue, options, room, events);   // sender + relay
//   if (!road) { ... road.error().message ... }
//   if (auto started = (*road)->start(std::move(source)); !started) { ... }
//   if (auto end = (*road)->waitUntilEnded(limit)) { ... end->message, end->status ... }
//   (*road)->stop();
//
// The session's type comes from the room (the options): it picks the
// sender's profile and the orchestrator's. The transport's modes reach the
// orchestrator from the first one on: a mode that came before the
// orchestrator started (the relay is connected first) is handed to it once
// right after its start, which begins every session from "disconnected".
// A session that finds itself stranded asks the transport service to
// connect the relay again. Whether the relay fans out to direct viewers is
// read again on each mode change and on each statistics report.
//
// The stream starts with the session's first description (its encoder's
// video block, its audio pipeline's audio block): what the encoders hand
// out before is held and goes out first, in order. Each configuration the
// session reports closes a publication gate: its pictures wait until its
// description went out, then pass from their first keyframe.
//
// While the session runs, the encoder follows the format the source's
// pictures show and the changes of format the source tells
// (source_format_follower.hpp); the pictures of each new format wait at the
// gate for their description. A source that moves the encoder itself says
// so (SendingSource::formatFollowed) and tells the road through
// expectConfiguration.
//
// Back-pressure is one signal, the sender's room (sending_road_room.hpp),
// woken by the sender's send loop: a live source's pictures are dropped
// before the encoder while there is none; a source that is not live waits
// for it, before the encoder and again before a picture is handed over (the
// encoder holds a few pictures in flight).
//
// A source that is lost or ends tells the road once: the session's end, a
// status and a line, is kept for waitUntilEnded and told to onEnded.
//
// Thread note: open, start and stop on one thread (never the main queue's);
// everything else from any thread. The events are called on the encoders'
// and the sender's threads, with no lock of the road held. The mode lock
// ranks below the orchestrator's (streamer_lock_ranks.hpp); the media
// lock is taken with no other lock of the road held and calls nothing that
// takes one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/encoded_audio.hpp"
#include "core/encoded_frame_data.hpp"
#include "core/smpte_timecode.hpp"
#include "core/stream_metadata.hpp"
#include "core/diagnostic_report.hpp"
#include "core/video_encoder_config.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/ordered_mutex.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "services/streamer/audio_pipeline.hpp"
#include "services/streamer/sending_road_keyframe_requests.hpp"
#include "services/streamer/sending_road_link.hpp"
#include "services/streamer/sending_road_outcome.hpp"
#include "services/streamer/sending_source.hpp"
#include "services/streamer/streamer_lock_ranks.hpp"
#include "services/streamer/video_configuration_publication_gate.hpp"
#include "transport/description/color_config.hpp"
#include "transport/description/stream_metadata.hpp"
#include "transport/hybrid/hybrid_transport_mode.hpp"

namespace qel::transport {
class HybridStreamSender;
}

namespace qel::services {
class SessionOrchestrator;
class StreamerSenderBridge;
class TransportService;
}  // namespace qel::services

namespace qel::services::streamer {

class SendRoom;
class SourceFormatFollower;

// How one picture goes out: its time on the stream and, for a source that
// counts its frames, its frame and the timecode sent with it.
struct SendingPictureLabel {
  std::uint64_t timestampUs = 0;
  std::optional<std::uint64_t> frame;
  std::optional<core::SMPTETimecode> timecode;
};

// What a source knows of its stream better than the session does. Every
// member may be left empty.
struct SendingRoadStream {
  std::string name;
  // The description's timecode block.
  std::optional<std::string> timecode;
  // Sound the program packs itself from the audio pipeline's raw blocks
  // (PCM on the wire), and the audio block that describes it.
  std::function<core::EncodedAudio(std::span<const std::uint8_t> float32, std::uint64_t timestampUs)> packSound;
  std::function<transport::AudioConfig()> packedSoundDescription;
  // Each picture's label (on the encoder's thread); none: its own time.
  std::function<SendingPictureLabel(const core::EncodedFrameData&)> label;
  // The session runs, before the road waits for its first description: a
  // source that holds its sound until then lets it go here.
  std::function<void()> sessionStarted;
  // The stream started and what was held went out.
  std::function<void()> live;
};

// The bounds the encoder's target moves within when the viewers' quality
// reports adapt it (bits per second; 1 <= floor <= ceiling).
struct SendingRoadAdaptiveBitrate {
  std::int64_t initialBps = 0;
  std::int64_t floorBps = 0;
  std::int64_t ceilingBps = 0;
  friend bool operator==(const SendingRoadAdaptiveBitrate&, const SendingRoadAdaptiveBitrate&) = default;
};

struct SendingRoadOptions {
  // The sender, its room's session type, the relay.
  SendingRoadLinkOptions link{};
  AudioPipeline::Codecs audioCodecs = AudioPipeline::Codecs::real();
  bool allowsOpusExtension = true;
  // The sound's true-peak limiter; off for measuring signals only.
  bool limiter = true;
  // Adaptive bitrate, fed by the viewers' quality reports; none: the
  // encoder keeps the configuration's bitrate (as the room's policy bounds
  // it).
  std::optional<SendingRoadAdaptiveBitrate> adaptiveBitrate;
  // Where the session's periodic tasks run; none: the orchestrator's own
  // queue. Must outlive the road.
  platform::RunLoop* sessionTasks = nullptr;
};

struct SendingRoadEvents {
  // One line per viewer keyframe request and per keyframe that answered one.
  std::function<void(const std::string& line)> onEvent;
  // After each picture the encoder handed out: the pictures encoded and sent
  // so far.
  std::function<void(std::uint64_t encoded, std::uint64_t sent)> onPicture;
  // The session ended by itself (once).
  std::function<void(const SendingRoadEnd&)> onEnded;
  // The session's statistics report (every 5 s after the first 10 s), with
  // the encoder's configuration as it runs.
  std::function<void(const core::DiagnosticReport&, const core::VideoEncoderConfig&)> onStatistics;
};

class SendingRoad {
 public:
  // Makes the sender in `room` (connected) and connects the relay. `main`
  // runs the sender's tasks and must outlive the road. Errors (status 1):
  // the relay refused or could not be reached.
  static std::expected<std::unique_ptr<SendingRoad>, SendingRoadError> open(platform::SerialQueue& main,
                                                                            SendingRoadOptions options,
                                                                            std::shared_ptr<platform::room::Room> room,
                                                                            SendingRoadEvents events = {});
  // Stops.
  ~SendingRoad();
  SendingRoad(const SendingRoad&) = delete;
  SendingRoad& operator=(const SendingRoad&) = delete;

  // Starts the session on `source`, then the stream with the session's
  // first description. Errors (status 1): the encoder or a source failed to
  // start, the encoder did not describe its stream in time, the relay
  // refused the stream.
  std::expected<void, SendingRoadError> start(SendingSource source, SendingRoadStream stream = {});
  // Ends the session and the stream; what the sender already holds leaves
  // first (within a bound). Idempotent.
  void stop();
  // Waits until the session ended by itself, stop() or `limit`; the end if
  // it ended by itself.
  std::optional<SendingRoadEnd> waitUntilEnded(std::chrono::steady_clock::duration limit);
  std::optional<SendingRoadEnd> end() const;

  // Pictures the encoder handed out, and of them those the sender took.
  std::uint64_t framesEncoded() const { return framesEncoded_.load(); }
  std::uint64_t framesSent() const { return framesSent_.load(); }
  std::uint64_t keyframesSent() const { return keyframesSent_.load(); }
  std::uint64_t keyframeRequests() const { return keyframeRequests_.load(); }
  // The pictures captured when the latest viewer keyframe request came.
  std::optional<std::uint64_t> lastKeyframeRequestFrame() const;
  std::uint64_t audioPacketsSent() const { return audioPacketsSent_.load(); }
  std::uint64_t bytesSent() const;
  // An operator's request: the next picture a keyframe.
  void requestKeyframe();
  // The description as the sender last published it (revision stamped).
  std::optional<transport::StreamMetadata> description() const;

  // The source's own changes between pictures. The next pictures are of
  // `config`: they wait for its description.
  void expectConfiguration(const core::VideoEncoderConfig& config);
  // Waits until the stream is live, nothing is held and `pictures` pictures
  // have passed the gate, stop() or `deadline`; true when they have.
  bool waitUntilPassed(std::uint64_t pictures, std::chrono::steady_clock::time_point deadline);
  // The stream starts again on the same sender stream, with a start time at
  // least a second later and a keyframe; false when its description could
  // not be sent. Nothing to do before the stream started.
  bool restartStream();

  // The source start() took (its pictures' object is the one sending).
  const SendingSource& source() const { return source_; }
  const std::shared_ptr<SessionOrchestrator>& orchestrator() const { return orchestrator_; }
  const std::shared_ptr<transport::HybridStreamSender>& sender() const { return link_.sender(); }
  const std::shared_ptr<TransportService>& service() const { return link_.service(); }
  const std::shared_ptr<platform::room::Room>& room() const { return link_.room(); }

 private:
  SendingRoad(platform::SerialQueue& main, SendingRoadOptions options, SendingRoadEvents events);
  // The transport's mode (the sender's callback thread) and its replay.
  void modeChanged(transport::HybridTransportMode mode);
  void followFanout();
  std::expected<void, SendingRoadError> startSession();
  // sending_road_adaptive_bitrate.cpp: the options' bounds, once the
  // session started.
  std::expected<void, SendingRoadError> adaptBitrate();
  // Hands the source the road's handlers for what it tells.
  void connectSource();
  void installBackPressure();
  void ended(SendingRoadEnd end);
  void keyframeRequested();
  // sending_road_stream.cpp: the stream's start, and the media's way.
  std::expected<void, SendingRoadError> startStream();
  transport::StreamMetadata firstDescription(const core::StreamMetadata::VideoMetadata& video,
                                             const transport::ColorConfig& colour) const;
  void takeSound(const core::EncodedAudio& unit);
  void sendSound(const core::EncodedAudio& unit);
  // On the encoders' threads. A picture is taken (held while the stream
  // has not started or the gate is closed), passed through the gate, then
  // sent (`admitted`) or counted as dropped.
  void takePicture(const core::EncodedFrameData& frame);
  void passPicture(const core::EncodedFrameData& frame, bool lockHeld = false);
  void sendPicture(const core::EncodedFrameData& frame, bool admitted);
  // The gate: the session observed a configuration; a description went out
  // (on the main queue); the held pictures go on (on the gate's queue).
  void observed(const core::VideoEncoderConfig& config, const transport::ColorConfig& colour);
  void published(const core::VideoEncoderConfig& config);
  void passHeldPictures();
  void passHeldPicturesLocked();  // mediaLock_ held

  platform::SerialQueue& main_;
  const SendingRoadOptions options_;
  const SendingRoadEvents events_;
  SendingRoadLink link_;
  SendingSource source_;
  SendingRoadStream stream_;
  std::shared_ptr<SessionOrchestrator> orchestrator_;
  std::shared_ptr<SendRoom> room_;
  // This session run's; none when the source is not followed.
  std::unique_ptr<SourceFormatFollower> follower_;
  std::unique_ptr<StreamerSenderBridge> bridge_;
  SendingRoadKeyframeRequests requestOrigins_;

  // The transport's last mode, and whether the session has started to take
  // the modes.
  mutable platform::OrderedMutex modeLock_{lock_rank::kSendingRoadMode, "sending road mode"};
  transport::HybridTransportMode lastMode_ = transport::HybridTransportMode::disconnected;  // modeLock_
  bool takingModes_ = false;                                                                // modeLock_
  std::atomic<bool> modesReplayed_{false};  // the capture takes pictures from here on

  // The encoders' output before the stream started, the session's first
  // description that starts it, the gate's hold.
  mutable std::mutex mediaLock_;
  std::condition_variable firstPublished_;
  std::condition_variable passed_;
  bool live_ = false;                                                                       // mediaLock_
  std::vector<core::EncodedFrameData> heldPictures_;                                        // mediaLock_
  std::vector<core::EncodedAudio> heldSound_;                                               // mediaLock_
  bool passingHeld_ = false;                                                                // mediaLock_
  std::uint64_t picturesPassed_ = 0;                                                        // mediaLock_
  transport::ColorConfig colour_;                                                           // mediaLock_
  std::optional<core::StreamMetadata> firstSummary_;                                        // mediaLock_
  std::optional<std::pair<core::VideoEncoderConfig, transport::ColorConfig>> firstColour_;  // mediaLock_
  // Closed from a change until its description went out.
  VideoConfigurationPublicationGate gate_;
  platform::SerialQueue gateQueue_{"com.qel.streamer.road-gate", "road-gate"};
  bool publishing_ = true;  // main_: the bridge's publications still open the gate

  // The session's end, once.
  mutable std::mutex endLock_;
  std::condition_variable endChanged_;
  std::optional<SendingRoadEnd> end_;  // endLock_
  bool stopping_ = false;              // endLock_

  std::atomic<std::uint64_t> framesEncoded_{0};
  std::atomic<std::uint64_t> framesSent_{0};
  std::atomic<std::uint64_t> keyframesSent_{0};
  std::atomic<std::uint64_t> keyframeRequests_{0};
  std::atomic<std::uint64_t> lastRequestFramePlusOne_{0};  // 0: none yet
  std::atomic<bool> keyframeToAnnounce_{false};
  std::atomic<std::uint64_t> audioPacketsSent_{0};
  std::atomic<bool> stopped_{false};  // the waits for room end
  bool stopDone_ = false;
};

}  // namespace qel::services::streamer
