// The development publisher: draws the programme and sends it as the
// sending side does, in real time on the monotonic clock or as fast as it
// can: through the streamer's own session (ProgrammeSession), or a loop
// and AV1 through the stream sender's own send (ProgrammeLoopSession). A
// 4:2:0 loop or AV1 programme with a schedule is still encoded here (video
// through the codec layer's encode session, audio through
// ProgrammeAudioEncoder) and sent through the relay publisher transport.
//
//   auto publisher = Publisher::create(options, {});
//   if (!publisher) { ... publisher.error().message ... }
//   auto done = (*publisher)->run();   // until the duration ends or stop()
//
// Order at start: the stream description, then the colour metadata, then
// media; both are sent again once a second (same revision: late joiners and
// a lossy start still get them). Every frame carries its timecode. A
// viewer's keyframe request makes the next frame a keyframe.
//
// The options' schedule switches colour or size (a new encoder, so a
// keyframe, after the new description and colour metadata), pauses
// (nothing sent; on resume the frame number follows the clock and the
// first frame is a keyframe) or restarts (the same stream id, a start time
// at least a second later, a keyframe). With a loop the first seconds are
// encoded once and sent again and again with running timestamps.
//
// Thread note: run() on one thread; stop(), requestKeyframe(), status() and
// description() from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "programme_audio_encoder.hpp"
#include "publish_options.hpp"
#include "relay_stream_sender.hpp"
#include "transport/native/native_transport_engine.hpp"
#include "transport/description/stream_metadata.hpp"

namespace qel::codecs {
class VideoEncodeSession;
}  // namespace qel::codecs

namespace qel::transport {
class QUICRelayTransport;
}

namespace qel::platform::room {
class Room;
}

namespace qel::publish {

struct PublishError {
  int exitStatus = 1;
  std::string message;  // one line
};

struct PublishStatus {
  std::uint64_t framesEncoded = 0;
  RelayStreamCounters sent;
  std::uint64_t keyframeRequests = 0;
  double bitrateMbps = 0;  // over the last status interval
};

// One line for a status interval: frames, bit rate, keyframes sent, drops.
std::string statusLine(const PublishStatus& status);

// The published side data, for callers that also hand it to a room.
struct PublisherHooks {
  // The room the streamer joined, if any: a programme on the sending side's
  // own road publishes its side data there and takes the
  // viewers' control messages from it.
  std::weak_ptr<platform::room::Room> room;
  // Once a second, and on every change.
  std::function<void(const std::vector<std::uint8_t>& metadataPayload)> onMetadata;
  std::function<void(const std::vector<std::uint8_t>& colourMessage)> onColour;
  std::function<void(const std::vector<std::uint8_t>& timecodeMessage)> onTimecode;
  // One status line per second of the programme.
  std::function<void(const PublishStatus&)> onStatus;
  // One line per viewer keyframe request, per keyframe sent after a
  // request ("keyframe sent at frame N") and per scheduled change (any
  // thread).
  std::function<void(const std::string& line)> onEvent;
};

// The environment that selects the relay publisher's backend.
transport::Environment backendEnvironment(PublishBackend backend);

class ProgrammeRoad;

class Publisher {
 public:
  static std::expected<std::unique_ptr<Publisher>, PublishError> create(PublishOptions options, PublisherHooks hooks);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Connects, then sends until the duration ends or stop(). Errors: the
  // relay refused or could not be reached (status 1), the encoder failed.
  std::expected<void, PublishError> run();
  void stop();
  // A viewer's request: the next frame is a keyframe, and an event line
  // ("keyframe sent at frame N") tells when it went. On the sending side's
  // own road the session's sender answers the room's requests itself.
  void requestKeyframe();
  // The description and colour metadata again with the next frame; at most
  // once a second (requests in between are answered by that one).
  void requestSideData();

  PublishStatus status() const;
  // The frames encoded when the latest viewer keyframe request came: the
  // number of the frame that is to answer it (or the one after, when the
  // request came while that frame was being encoded).
  std::optional<std::uint64_t> lastKeyframeRequestFrame() const;
  // The stream description as last sent (revision stamped).
  std::optional<transport::StreamMetadata> description() const;
  const PublishOptions& options() const { return options_; }
  // The programme's frame rate and timing.
  const ProgrammeClock& clock() const { return clock_; }

 private:
  Publisher(PublishOptions options, PublisherHooks hooks);
  std::expected<void, PublishError> connect();
  // A 4:2:0 loop and AV1, with or without a schedule, go through the
  // stream sender's own send (ProgrammeLoopSession).
  bool onLoopRoad() const;
  // Everything but a 4:2:0 loop or AV1 with a schedule goes through the
  // streamer's own session or its stream sender (4:2:2 and 4:4:4 take no
  // loop).
  bool onSessionRoad() const {
    return options_.chroma != core::ChromaSubsampling::yuv420 || options_.schedule.empty() ||
           (options_.loopSeconds == 0 && options_.codec != codecs::EncodeCodec::av1);
  }
  std::expected<void, PublishError> runSession();
  std::expected<void, PublishError> sendFrame(std::uint64_t frame);
  void sendAudioUpTo(std::uint64_t sampleEnd);
  void sendSideData();
  void reportStatus();
  transport::StreamMetadata makeDescription() const;
  std::vector<std::uint8_t> colourMessage() const;
  // Video and schedule.
  PublishOptions currentFormat() const;
  void sendVideoUnits(const std::vector<codecs::EncodedVideoUnit>& units);
  std::expected<void, PublishError> applyChange(const ScheduledChange& change, std::uint64_t frame);
  std::expected<void, PublishError> encodeLoop();
  void sendLoopedFrame(std::uint64_t frame);
  void sendTimecodeOf(std::uint64_t frame);
  void announce(const std::string& line) const;

  PublishOptions options_;
  PublisherHooks hooks_;
  ProgrammeClock clock_;
  std::unique_ptr<codecs::VideoEncodeSession> encoder_;
  std::unique_ptr<ProgrammeAudioEncoder> audio_;  // none with --no-audio
  std::shared_ptr<transport::QUICRelayTransport> transport_;
  std::unique_ptr<RelayStreamSender> sender_;
  std::string streamId_;
  std::chrono::system_clock::time_point startTime_;
  // Video and schedule (the run's thread).
  ProgrammeTransfer transfer_;
  int width_ = 0;
  int height_ = 0;
  std::optional<std::uint64_t> pausedUntilUs_;
  std::vector<codecs::EncodedVideoUnit> loop_;

  std::atomic<bool> stopping_{false};
  // The next frame a keyframe, as the programme's own changes need it (no
  // event line: the change has its own).
  void forceKeyframe();

  std::atomic<bool> keyframeWanted_{false};
  std::atomic<bool> keyframeToAnnounce_{false};  // the next keyframe after a request gets an event line
  std::atomic<bool> sideDataWanted_{false};
  std::chrono::steady_clock::time_point lastSideData_{};
  std::atomic<std::uint64_t> keyframeRequests_{0};
  std::atomic<std::uint64_t> framesEncoded_{0};
  std::atomic<std::uint64_t> lastRequestFramePlusOne_{0};  // 0: none yet
  std::uint64_t lastStatusBytes_ = 0;
  mutable std::mutex mutex_;
  std::optional<transport::StreamMetadata> description_;  // guarded by mutex_
  std::shared_ptr<ProgrammeRoad> session_;                // guarded by mutex_
  double lastBitrateMbps_ = 0;                              // guarded by mutex_
  // The session road's pictures encoded and sent at the latest second's end.
  std::pair<std::uint64_t, std::uint64_t> secondCounts_;  // guarded by mutex_
};

}  // namespace qel::publish
