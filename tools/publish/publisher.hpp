// The development publisher: draws the programme and sends it as the
// sending side does, in real time on the monotonic clock or as fast as it
// can: through the streamer's own session (ProgrammeSession), or a loop
// and AV1 through the stream sender's own send (ProgrammeLoopSession). A
// source of the sending side's (--source) goes on its own sending road
// (SourceSession) instead of the programme.
//
//   auto publisher = Publisher::create(options, {});
//   if (!publisher) { ... publisher.error().message ... }
//   auto done = (*publisher)->run();   // until the duration ends or stop()
//
// Order at start: the stream description, then the colour metadata, then
// media. Every frame carries its timecode. A viewer's keyframe request
// reaches the encoder through the stream sender.
//
// The options' schedule switches colour or size (the new description and
// colour metadata before the new format's first picture, a keyframe),
// pauses (nothing sent; on resume the frame number follows the clock and
// the first frame is a keyframe) or restarts (the same stream id, a start
// time at least a second later, a keyframe). With a loop the first seconds
// are encoded once and sent again and again with running timestamps.
//
// Thread note: run() on one thread; stop(), status() and description()
// from any thread.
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

#include "publish_options.hpp"
#include "transport/native/native_transport_engine.hpp"
#include "transport/description/stream_metadata.hpp"

namespace qel::core {
struct DiagnosticReport;
struct VideoEncoderConfig;
}  // namespace qel::core

namespace qel::platform::room {
class Room;
}

namespace qel::services {
class StreamerServiceSession;
}

namespace qel::publish {

struct PublishError {
  int exitStatus = 1;
  std::string message;  // one line
};

// What went to the relay.
struct PublishSentCounts {
  std::uint64_t videoFramesSent = 0;
  std::uint64_t keyframesSent = 0;
  std::uint64_t droppedFrames = 0;
  std::uint64_t audioPacketsSent = 0;
  std::uint64_t bytesSent = 0;
};

struct PublishStatus {
  std::uint64_t framesEncoded = 0;
  PublishSentCounts sent;
  std::uint64_t keyframeRequests = 0;
  double bitrateMbps = 0;  // over the last status interval
};

// One line for a status interval: frames, bit rate, keyframes sent, drops.
std::string statusLine(const PublishStatus& status);

struct PublisherHooks {
  // The room the streamer joined, if any: the stream sender publishes its
  // side data there and takes the viewers' control messages from it.
  std::weak_ptr<platform::room::Room> room;
  // One status line per second of the programme.
  std::function<void(const PublishStatus&)> onStatus;
  // One line per viewer keyframe request, per keyframe sent after a
  // request ("keyframe sent at frame N") and per scheduled change (any
  // thread).
  std::function<void(const std::string& line)> onEvent;
  // Once, as the stream has started (its description out).
  std::function<void()> onStreamStarted;
  // The sending session's statistics reports (see ProgrammeSessionEvents).
  std::function<void(const core::DiagnosticReport&, const core::VideoEncoderConfig&)> onStatistics;
  // The service session the program came in through, if any: its
  // credential refresh and session-quality report run from the stream's
  // start until the programme stops (StreamerServiceTasks). Its owner keeps
  // it, and the queue it runs on, beyond run().
  std::weak_ptr<services::StreamerServiceSession> service;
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

  PublishStatus status() const;
  // The first picture the latest viewer keyframe request can make a
  // keyframe.
  std::optional<std::uint64_t> lastKeyframeRequestFrame() const;
  // The stream description as last sent (revision stamped).
  std::optional<transport::StreamMetadata> description() const;
  const PublishOptions& options() const { return options_; }
  // The programme's frame rate and timing.
  const ProgrammeClock& clock() const { return clock_; }

 private:
  Publisher(PublishOptions options, PublisherHooks hooks);
  // A 4:2:0 loop and AV1, with or without a schedule, go through the
  // stream sender's own send (ProgrammeLoopSession); everything else
  // through the streamer's own session (ProgrammeSession).
  bool onLoopRoad() const;

  PublishOptions options_;
  PublisherHooks hooks_;
  ProgrammeClock clock_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::shared_ptr<ProgrammeRoad> session_;  // guarded by mutex_
  double lastBitrateMbps_ = 0;              // guarded by mutex_
  // The session's pictures encoded and sent at the latest second's end.
  std::pair<std::uint64_t, std::uint64_t> secondCounts_;  // guarded by mutex_
};

}  // namespace qel::publish
