// One of the caller's video tracks on its way out: each captured picture
// goes to the preview, then through the H.264 encoder at the call's size,
// rate and bit rate (low latency: no reordering, one unit per picture), and
// each unit to the room link. A keyframe request is answered on the next
// picture.
//
// Threads: pictures are coded on the source's thread; requestKeyframe from
// any thread; the destructor stops the source (nothing is sent after it).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "codecs/video_encode_session.hpp"
#include "platform/capture/capture_source.hpp"
#include "platform/room/network/room_wire.hpp"

namespace qel::codecs {

struct CallVideoSettings {
  int width = 640;
  int height = 360;
  int framesPerSecond = 30;
  std::int64_t bitrate = 800'000;
  // A keyframe at least this often, so that a subscriber that lost one
  // without asking recovers too.
  int keyframeIntervalSeconds = 4;
};

class CallVideoPublisher {
 public:
  using Send = std::function<void(platform::room::wire::MediaFrame frame)>;
  using Preview = std::function<void(std::shared_ptr<platform::PixelBuffer> picture)>;

  // Error: the encoder would not open.
  static std::expected<std::unique_ptr<CallVideoPublisher>, std::string> start(
      std::unique_ptr<platform::capture::VideoCaptureSource> source, const CallVideoSettings& settings, Send send,
      Preview preview);
  ~CallVideoPublisher();

  void requestKeyframe() { keyframeWanted_ = true; }
  std::string description() const { return source_->description(); }

 private:
  CallVideoPublisher(std::unique_ptr<platform::capture::VideoCaptureSource> source,
                     std::unique_ptr<VideoEncodeSession> encoder, Send send, Preview preview);
  void onPicture(const platform::capture::CapturedPicture& captured);

  std::unique_ptr<platform::capture::VideoCaptureSource> source_;
  std::unique_ptr<VideoEncodeSession> encoder_;  // on the source's thread only
  Send send_;
  Preview preview_;
  std::atomic<bool> keyframeWanted_{true};
  std::int64_t frameNumber_ = 0;  // on the source's thread only
  std::uint32_t sequence_ = 0;    // on the source's thread only
};

// The capture time as a unit carries it: microseconds of the monotonic clock.
std::uint64_t captureMicros(platform::MonotonicClock::time_point time);

}  // namespace qel::codecs
