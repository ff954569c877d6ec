// A programme whose pictures the session's video pipeline does not make,
// sent through the stream sender's own send on the sending side's
// transport (the sending road's link, in the room of programme_room.hpp):
//
//   --loop N   the first N seconds encoded once through the streamer's
//              encoder (AV1: the codec layer's encode session), then
//              handed to the sender again and again with running
//              timestamps; frame numbers repeat, and a viewer's keyframe
//              request is answered by the loop's next keyframe.
//   AV1        which the streamer's encoder does not code: each picture
//              encoded by the codec layer's encode session as it is sent;
//              a keyframe request makes the next picture a keyframe.
//
// The stream starts with its description and colour metadata; each picture
// goes out with its programme frame's timecode. The sound (Opus, AAC or PCM
// as the options ask) comes from the sending side's audio pipeline, a
// pipeline of the session's own on ProgrammeSound, in step with the
// pictures (with --fast it follows them). In real time each picture waits
// for its time; --fast sends as soon as the sender has room. Nothing is
// dropped for back-pressure: a picture waits (bounded) for the sender.
//
// The options' schedule:
//   transfer, size  the new description and colour message, then the first
//                   picture of the new format, a keyframe (AV1: a new
//                   encode session; a loop: encoded in each format of the
//                   schedule before the stream starts, with a keyframe at
//                   the switch's place)
//   pause           no picture and no sound; on resume frame numbers and
//                   timecode follow the clock, and the first picture is a
//                   keyframe
//   restart         the same stream id with a start time at least a second
//                   later, from a keyframe
// Each change is told as an event line, as is the resume. A loop's extra
// keyframes (switch, resume, restart) are coded into every round of it.
//
//   if (ProgrammeLoopSession::takes(options)) {
//     auto session = ProgrammeLoopSession::start(options, room, events);
//     ... (*session)->waitUntilSent(...) ... (*session)->stop();
//   }
//
// Thread note: start, waitUntilSent and stop on one thread; the pictures
// go out on a thread of the session's own, the sound on its audio
// pipeline's capture thread; the accessors from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/room/room.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "programme.hpp"
#include "programme_road.hpp"
#include "programme_room.hpp"
#include "core/encoded_audio.hpp"
#include "publish_options.hpp"
#include "publish_schedule.hpp"
#include "services/streamer/sending_road_keyframe_requests.hpp"
#include "services/streamer/sending_road_link.hpp"

namespace qel::codecs {
class VideoEncodeSession;
}

namespace qel::services {
class AudioPipeline;
}

namespace qel::services::streamer {
class SendRoom;
}

namespace qel::publish {

class ProgrammeSound;

class ProgrammeLoopSession final : public ProgrammeRoad {
 public:
  // Whether the options' programme goes this way: a loop, or AV1, in 4:2:0.
  static bool takes(const PublishOptions& options);

  // Encodes the loop (if any), connects the relay, starts the stream and
  // its sending thread. Errors: options the publisher refuses or that this
  // session does not take (status 2), the relay refused or could not be
  // reached, an encoder failed (1).
  static std::expected<std::unique_ptr<ProgrammeLoopSession>, ProgrammeSessionError> start(
      PublishOptions options, std::shared_ptr<platform::room::Room> room = nullptr, ProgrammeSessionEvents events = {});
  ~ProgrammeLoopSession() override;
  ProgrammeLoopSession(const ProgrammeLoopSession&) = delete;
  ProgrammeLoopSession& operator=(const ProgrammeLoopSession&) = delete;

  void stop() override;
  bool waitUntilSent(std::chrono::steady_clock::duration limit) override;

  std::uint64_t framesEncoded() const override { return framesEncoded_.load(); }
  std::uint64_t framesSent() const override { return framesSent_.load(); }
  std::uint64_t keyframesSent() const override { return keyframesSent_.load(); }
  std::uint64_t keyframeRequests() const override { return keyframeRequests_.load(); }
  std::optional<std::uint64_t> lastKeyframeRequestFrame() const override;
  std::uint64_t audioPacketsSent() const override;
  std::uint64_t bytesSent() const override;
  // A loop answers with its next keyframe; AV1 makes the next picture one.
  void requestKeyframe() override { keyframeWanted_ = true; }
  std::optional<transport::StreamMetadata> description() const override;
  // No session counts its pictures: the credential refresh only.
  services::streamer::StreamerServiceFeeds serviceFeeds() const override {
    return {.sender = sender_, .diagnostics = nullptr, .config = {}, .sourceFps = {}};
  }
  // The encoded loop's pictures (none without a loop).
  std::size_t loopLength() const { return loops_.empty() ? 0 : loops_.front().pictures.size(); }

 private:
  struct Picture {
    std::vector<std::uint8_t> data;
    bool isKeyframe = false;
    std::uint64_t frame = 0;  // the programme frame it is sent as
  };
  // A scheduled change at the programme frame that first reaches its time;
  // a pause's resume frame.
  struct TimedChange {
    ScheduledChange change;
    std::uint64_t frame = 0;
    std::uint64_t resumeFrame = 0;  // pause
  };
  // The loop as sent from `from` on, in the format of that stretch.
  struct LoopStretch {
    std::uint64_t from = 0;
    std::vector<Picture> pictures;
  };

  ProgrammeLoopSession(PublishOptions options, ProgrammeSessionEvents events);
  std::vector<TimedChange> timedSchedule() const;
  std::expected<void, ProgrammeSessionError> encodeLoops();
  std::expected<std::vector<Picture>, ProgrammeSessionError> encodeLoop(const PublishOptions& format,
                                                                        const std::set<std::uint64_t>& keyframes);
  std::expected<std::vector<Picture>, ProgrammeSessionError> encodeLoopWithStreamerEncoder(
      const PublishOptions& format, std::uint64_t frames, const std::set<std::uint64_t>& keyframes);
  std::expected<std::vector<Picture>, ProgrammeSessionError> encodeLoopWithSession(
      const PublishOptions& format, std::uint64_t frames, const std::set<std::uint64_t>& keyframes);
  std::expected<void, ProgrammeSessionError> startSound();
  std::expected<std::pair<transport::StreamMetadata, transport::ColorConfig>, ProgrammeSessionError> describe(
      const PublishOptions& format) const;
  std::expected<void, ProgrammeSessionError> startStream();
  void keyframeRequested();
  // The sending thread.
  void run();
  std::expected<void, std::string> apply(const TimedChange& timed);
  std::expected<std::vector<Picture>, std::string> picturesOf(codecs::VideoEncodeSession& session,
                                                              const PublishOptions& format, std::uint64_t frame,
                                                              bool keyframe);
  void sendPicture(const Picture& picture);
  void sendSound(const core::EncodedAudio& unit);
  void waitForSender();
  void announce(const std::string& line) const;

  const PublishOptions options_;
  const ProgrammeSessionEvents events_;
  const ProgrammeClock clock_;
  const std::optional<std::uint64_t> endFrame_;  // none: until stopped
  const std::vector<TimedChange> schedule_;
  platform::SerialQueue main_{"com.qel.publish.loop", "publish-loop"};
  ProgrammeRoom room_{main_};
  services::streamer::SendingRoadLink link_{main_};
  std::shared_ptr<transport::HybridStreamSender> sender_;
  std::shared_ptr<services::streamer::SendRoom> sendRoom_;
  std::vector<LoopStretch> loops_;                       // none without a loop
  std::unique_ptr<codecs::VideoEncodeSession> session_;  // AV1 without a loop
  std::shared_ptr<ProgrammeSound> sound_;                // none with --no-audio
  std::shared_ptr<services::AudioPipeline> pipeline_;
  std::thread thread_;
  // The sending thread's (set before it starts): the format sent, the
  // stream's id and start time.
  PublishOptions format_;
  std::string streamId_;
  std::chrono::system_clock::time_point startTime_;
  // The programme time the pictures have reached (fast sound follows it).
  std::atomic<std::uint64_t> picturesReachedUs_{0};

  std::mutex mutex_;
  std::condition_variable changed_;
  bool through_ = false;  // mutex_: the sending thread ended at the end of the duration
  std::atomic<bool> stopping_{false};
  std::atomic<bool> keyframeWanted_{false};
  std::atomic<bool> keyframeToAnnounce_{false};
  std::atomic<std::uint64_t> framesEncoded_{0};
  std::atomic<std::uint64_t> framesSent_{0};
  std::atomic<std::uint64_t> keyframesSent_{0};
  std::atomic<std::uint64_t> keyframeRequests_{0};
  std::atomic<std::uint64_t> lastRequestFramePlusOne_{0};  // 0: none yet
  services::streamer::SendingRoadKeyframeRequests requestOrigins_;
  bool stopped_ = false;
};

}  // namespace qel::publish
