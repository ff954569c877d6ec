// A programme whose pictures the session's video pipeline does not make,
// sent through the stream sender's own send on the sending side's
// transport (the relay-only set-up of ProgrammeSenderLink):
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
// goes out with its programme frame's timecode, the sound (Opus, AAC or
// PCM as the options ask) up to the picture's time before it. In real time
// each picture waits for its time; --fast sends as soon as the sender has
// room. Nothing is dropped for back-pressure: a picture waits (bounded) for
// the sender.
//
//   if (ProgrammeLoopSession::takes(options)) {
//     auto session = ProgrammeLoopSession::start(options, room, events);
//     ... (*session)->waitUntilSent(...) ... (*session)->stop();
//   }
//
// Thread note: start, waitUntilSent and stop on one thread; the pictures
// go out on a thread of the session's own; the accessors from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/room/room.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "programme.hpp"
#include "programme_road.hpp"
#include "programme_sender_link.hpp"
#include "publish_options.hpp"

namespace qel::codecs {
class VideoEncodeSession;
}

namespace qel::publish {

class ProgrammeAudioEncoder;

class ProgrammeLoopSession final : public ProgrammeRoad {
 public:
  // Whether the options' programme goes this way: a loop, or AV1, in 4:2:0
  // without a schedule.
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
  // The encoded loop's pictures (none without a loop).
  std::size_t loopLength() const { return loop_.size(); }

 private:
  struct Picture {
    std::vector<std::uint8_t> data;
    bool isKeyframe = false;
    std::uint64_t frame = 0;  // the programme frame it is sent as
  };

  ProgrammeLoopSession(PublishOptions options, ProgrammeSessionEvents events);
  std::expected<void, ProgrammeSessionError> encodeLoop();
  std::expected<void, ProgrammeSessionError> encodeLoopWithStreamerEncoder(std::uint64_t frames);
  std::expected<void, ProgrammeSessionError> encodeLoopWithSession(std::uint64_t frames);
  std::expected<void, ProgrammeSessionError> startStream();
  void keyframeRequested();
  // The sending thread.
  void run();
  std::expected<std::vector<Picture>, std::string> picturesOf(std::uint64_t frame);
  void sendPicture(const Picture& picture);
  void sendSoundUpTo(std::uint64_t frame);
  void waitForSender();

  const PublishOptions options_;
  const ProgrammeSessionEvents events_;
  const ProgrammeClock clock_;
  const std::optional<std::uint64_t> endFrame_;  // none: until stopped
  platform::SerialQueue main_{"com.qel.publish.loop", "publish-loop"};
  ProgrammeSenderLink link_{main_};
  std::shared_ptr<transport::HybridStreamSender> sender_;
  std::vector<Picture> loop_;
  std::unique_ptr<codecs::VideoEncodeSession> session_;  // AV1 without a loop
  std::unique_ptr<ProgrammeAudioEncoder> audio_;         // none with --no-audio
  std::thread thread_;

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
  bool stopped_ = false;
};

}  // namespace qel::publish
