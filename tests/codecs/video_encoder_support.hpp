// Shared pieces of the video encoder's suites: configurations, coded
// samples taken from a real session (so that their SPS is what that
// configuration really produces), and a recorder of the encoder's
// closures in call order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codecs/encoder/video_encoder.hpp"
#include "codecs/encoder/vt_property_set.hpp"
#include "codecs/encoder/vt_session_manager.hpp"
#include "compression_session_support.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/sample_buffer.hpp"

namespace qel::codecs::testing {

// Tests build on these values. With maxPendingFrames 3, a fourth unanswered frame is dropped, and
// with a keyframe interval of 120 at 60 frames per second, short tests see no periodic keyframe.
// Fields not set here keep the defaults of VideoEncoderConfig.
inline core::VideoEncoderConfig encoderTestConfig(core::VideoCodec codec = core::VideoCodec::h264,
                                                  core::ChromaSubsampling chroma = core::ChromaSubsampling::yuv420,
                                                  core::BitDepth depth = core::BitDepth::bit8, int width = 160,
                                                  int height = 90) {
  core::VideoEncoderConfig config;
  config.codec = codec;
  config.chromaSubsampling = chroma;
  config.bitDepth = depth;
  config.width = width;
  config.height = height;
  config.frameRate = 60;
  config.bitrate = 1'000'000;
  config.keyframeInterval = 120;
  config.maxPendingFrames = 3;
  config.behaviorMode = core::EncoderBehaviorMode::lowLatency;
  return config;
}

// What a real session codes from `frames` pattern pictures under `config`
// (the first forced to a keyframe), in output order.
inline std::vector<RecordedOutput> realSessionOutputs(const core::VideoEncoderConfig& config, int frames) {
  // Declared before the session, so it is destroyed after it: the session holds a bare pointer to
  // the recorder for its callback.
  OutputRecorder recorder;
  auto session = VTSessionManager::createSession(static_cast<std::int32_t>(config.width),
                                                 static_cast<std::int32_t>(config.height),
                                                 VideoEncoder::codecType(config), config.pixelFormat(), true,
                                                 &OutputRecorder::callback, &recorder);
  // A failure to create, configure or prepare the session gives an empty list and no message, so
  // callers must check the size before they index it.
  if (!session) return {};
  if (!VTPropertySet::apply(config, **session) || !VTSessionManager::prepare(**session)) return {};
  for (int frame = 0; frame < frames; ++frame) {
    // The reference passed with each frame counts from 1, so picture 0 goes in as frame 1, and
    // that one alone is forced to a keyframe.
    auto picture = biPlanarPicture(config.pixelFormat(), static_cast<int>(config.width),
                                   static_cast<int>(config.height), frame);
    (*session)->encodeFrame(*picture, platform::MediaTime(frame, 60), platform::MediaTime(1, 60),
                            {.forceKeyFrame = frame == 0}, static_cast<std::uint64_t>(frame + 1), nullptr);
  }
  VTSessionManager::invalidate(**session);
  return recorder.outputs();
}

// The coded bytes are copied into shared storage, so the sample does not depend on the output's
// data staying alive. The flag is stored inverted: a keyframe gives false in the second member.
inline CompressedSampleBuffer compressedSample(const RecordedOutput& output, std::int64_t frame = 0) {
  auto data = std::make_shared<const std::vector<std::uint8_t>>(output.data);
  // Duration comes first, then presentation time; the third time is left empty. With the default
  // frame of 0, samples start at time zero whatever their place in the recorded stream.
  auto sample = platform::SampleBuffer::create(std::move(data), output.description,
                                               {platform::MediaTime(1, 60), platform::MediaTime(frame, 60), {}});
  return {std::move(*sample), !output.keyframe};
}

// An error that is not a VTSessionError is taken to be a FrameProcessingError. If the variant
// gained a third alternative, std::get would throw here.
inline std::string describe(const VideoEncoderError& error) {
  if (const auto* session = std::get_if<VTSessionError>(&error)) return session->description();
  return std::get<FrameProcessingError>(error).message;
}

// Every closure of an encoder as one line each, in call order; deliveries
// kept with their bytes, flag and latency.
class EncoderEventLog {
 public:
  struct Delivery {
    AnnexBBytes bytes;
    bool keyframe = false;
    platform::MediaTime presentationTime;
    std::uint64_t latencyUs = 0;
  };

  // Kept apart from wire() because the encoder takes this closure in its constructor. It captures
  // the log by pointer, as the closures in wire() do, so the log must outlive the encoder and be
  // declared before it.
  std::function<void()> dropped() {
    return [this] { add("dropped"); };
  }
  // A delivered access unit leaves two lines, such as "timed key" and then "key", since both the
  // timed and the plain closure are recorded.
  void wire(VideoEncoder& encoder) {
    encoder.setOnError([this](const VideoEncoderError& error) { add("error: " + describe(error)); });
    encoder.setOnEncodedLoss([this] { add("loss"); });
    encoder.setOnConfigurationApplied([this](const core::VideoEncoderConfig& config, const EncoderOutputObservation&) {
      // The lock is taken here and add() is not called, because add() locks the same non-recursive
      // mutex. Both vectors also change in one step this way.
      std::lock_guard lock(mutex_);
      applied_.push_back(config);
      events_.push_back("applied");
    });
    encoder.setOnTimedAnnexBFrame(
        [this](const AnnexBBytes& bytes, bool keyframe, platform::MediaTime time, std::uint64_t latencyUs) {
          // The delivery and its event are stored under one lock, and this is the only place that
          // wakes waitForDeliveries().
          std::lock_guard lock(mutex_);
          deliveries_.push_back({bytes, keyframe, time, latencyUs});
          events_.push_back(keyframe ? "timed key" : "timed delta");
          changed_.notify_all();
        });
    // Adds a line but no delivery, so an access unit is counted once although two closures report
    // it.
    encoder.setOnAnnexBFrame([this](const AnnexBBytes&, bool keyframe, platform::MediaTime) {
      add(keyframe ? "key" : "delta");
    });
  }

  // Empties the event lines only. Deliveries and applied configurations keep adding up, so their
  // counts cover the log's whole life.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  std::vector<Delivery> deliveries() const {
    std::lock_guard lock(mutex_);
    return deliveries_;
  }
  std::vector<core::VideoEncoderConfig> applied() const {
    std::lock_guard lock(mutex_);
    return applied_;
  }
  // Waits (20 s at most) until `count` access units have been delivered.
  bool waitForDeliveries(std::size_t count) {
    // The predicate is tested before waiting, so deliveries that came earlier are not missed. The
    // result is false if the time runs out.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return deliveries_.size() >= count; });
  }

 private:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }

  // Mutable so that the const getters can lock it; they return copies, which the caller can read
  // without the lock.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // The following fields are guarded by mutex_.
  std::vector<std::string> events_;
  std::vector<Delivery> deliveries_;
  std::vector<core::VideoEncoderConfig> applied_;
};

}  // namespace qel::codecs::testing
