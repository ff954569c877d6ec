// A scripted encoder behind VideoPipelineEncoding and a scripted video
// source, for the video pipeline's tests: both record what the pipeline
// asked of them, and let the test decide what they answer and when.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "codecs/encoder/video_pipeline_encoding.hpp"
#include "core/video_source.hpp"
#include "platform/media/four_char_code.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "services/streamer/video_pipeline.hpp"

namespace qel::test_video_pipeline {

using codecs::PixelBufferRef;
using Clock = std::chrono::steady_clock;

// Gives the pipeline tests a polling wait, gates that hold a thread at a chosen call, and an
// encoder and a source under the test's control. The pipeline makes its encoders through the
// ScriptedEncoders factory; a captured picture enters encode(), passes the installed processor and
// leaves through output() to the handler the pipeline set. Pipeline threads and the test work on
// these objects at once, so scripts and counts are mostly atomics and the rest is copied under a
// mutex. The gates and startError are plain members, to be set before the pipeline can reach them.
// The wait checks its condition before the deadline, so the condition is evaluated at least once.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A door a thread waits at until the test opens it.
class Gate {
 public:
  void open() {
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    // The gate never closes again, so a thread that arrives later passes without waiting.
    opened_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    // Counted under the lock before the wait, so a test that reads 1 knows a thread has arrived.
    // There is no timeout: a thread stays here until the test calls open().
    ++waiting_;
    opened_.wait(lock, [&] { return open_; });
  }
  int waiting() {
    const std::lock_guard lock(mutex_);
    // Arrivals so far, including threads that have already passed; the number never goes down.
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
  int waiting_ = 0;
};

inline PixelBufferRef smallPicture() {
  // Made on the first call and shared by all later ones, so pictures differ in their timestamps
  // and not in their content.
  static const PixelBufferRef picture = *platform::PixelBuffer::create(platform::fourCC("420v"), 16, 16);
  return picture;
}

inline core::VideoEncoderConfig configAt(double frameRate, std::int64_t bitrate = 1'000'000) {
  core::VideoEncoderConfig config;
  config.width = 320;
  config.height = 180;
  config.frameRate = frameRate;
  config.bitrate = bitrate;
  return config;
}

// Each encoded frame's bytes name the encoder that made it.
class ScriptedEncoder final : public codecs::VideoPipelineEncoding {
 public:
  ScriptedEncoder(int id, core::VideoEncoderConfig config) : id(id), config_(std::move(config)) {}

  const int id;
  // Script, set before the pipeline uses the encoder.
  std::optional<codecs::VTSessionError> startError;
  std::shared_ptr<Gate> startGate;       // start() waits here when set
  std::shared_ptr<Gate> invalidateGate;  // invalidate() waits here when set
  // When false, encode() still counts and processes pictures but emits nothing, and the test calls
  // output() itself.
  std::atomic<bool> outputOnEncode{true};
  std::atomic<double> stall{0};
  std::atomic<bool> room{true};  // hasRoomForFrame()'s answer

  // Records.
  std::atomic<int> starts{0};
  std::atomic<int> encodes{0};
  std::atomic<int> keyframeRequests{0};
  std::atomic<int> invalidations{0};

  std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> bitrateUpdates() const {
    const std::lock_guard lock(mutex_);
    return bitrateUpdates_;
  }
  std::vector<Clock::time_point> encodeTimes() const {
    const std::lock_guard lock(mutex_);
    return encodeTimes_;
  }
  core::VideoEncoderConfig config() const {
    const std::lock_guard lock(mutex_);
    return config_;
  }

  // Events, as the encoder's output thread would report them.
  void output(bool keyframe, platform::MediaTime time = platform::MediaTime(1, 1000)) {
    codecs::TimedAnnexBFrameHandler handler;
    {
      const std::lock_guard lock(mutex_);
      // Copied under the lock and called after it is released: the mutex is not recursive, so a
      // handler that came back to one of the accessors below would otherwise deadlock.
      handler = onTimedAnnexBFrame_;
    }
    // The whole payload is one byte, so a frame from encoder 2 is {2} and a test can tell which
    // encoder a frame came from.
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{std::uint8_t(id)});
    if (handler) handler(bytes, keyframe, time, 100);
  }
  void confirm() {
    codecs::ConfigurationAppliedHandler handler;
    {
      const std::lock_guard lock(mutex_);
      handler = onConfigurationApplied_;
    }
    // config() takes mutex_ itself, so the block above has to end first. The configuration
    // reported includes bitrate updates made since the encoder was created.
    if (handler) handler(config(), codecs::EncoderOutputObservation{});
  }
  void lose() {
    if (auto handler = onEncodedLoss()) handler();
  }
  void fail() {
    codecs::EncoderErrorHandler handler;
    {
      const std::lock_guard lock(mutex_);
      handler = onError_;
    }
    if (handler) handler(codecs::VTSessionError::encodingFailed(-12902));
  }

  // These accessors copy under the lock, so a handler can be replaced while another thread is
  // emitting. A thread that already holds a copy still calls the old handler.
  codecs::EncoderErrorHandler onError() const override { return get(onError_); }
  void setOnError(codecs::EncoderErrorHandler h) override { set(onError_, std::move(h)); }
  codecs::EncodedLossHandler onEncodedLoss() const override { return get(onEncodedLoss_); }
  void setOnEncodedLoss(codecs::EncodedLossHandler h) override { set(onEncodedLoss_, std::move(h)); }
  codecs::ConfigurationAppliedHandler onConfigurationApplied() const override { return get(onConfigurationApplied_); }
  void setOnConfigurationApplied(codecs::ConfigurationAppliedHandler h) override {
    set(onConfigurationApplied_, std::move(h));
  }
  codecs::FrameProcessor processFrame() const override { return get(processFrame_); }
  void setProcessFrame(codecs::FrameProcessor h) override { set(processFrame_, std::move(h)); }
  codecs::ProcessedFrameHandler onProcessedFrame() const override { return get(onProcessedFrame_); }
  void setOnProcessedFrame(codecs::ProcessedFrameHandler h) override { set(onProcessedFrame_, std::move(h)); }
  codecs::TimedAnnexBFrameHandler onTimedAnnexBFrame() const override { return get(onTimedAnnexBFrame_); }
  void setOnTimedAnnexBFrame(codecs::TimedAnnexBFrameHandler h) override { set(onTimedAnnexBFrame_, std::move(h)); }
  codecs::PixelFormatConverter pixelFormatConverter() const override { return get(converter_); }
  void setPixelFormatConverter(codecs::PixelFormatConverter h) override { set(converter_, std::move(h)); }

  void invalidate() override {
    // Counted before the gate, so the test can see that an invalidation has begun while it is
    // being held.
    ++invalidations;
    if (invalidateGate) invalidateGate->pass();
  }
  std::expected<void, codecs::VTSessionError> start() override {
    ++starts;
    // The gate comes before the error, so a start can be held first and then made to fail.
    if (startGate) startGate->pass();
    if (startError) return std::unexpected(*startError);
    return {};
  }
  void updateBitrate(std::int64_t bitrate, std::optional<std::int64_t> cap) override {
    const std::lock_guard lock(mutex_);
    bitrateUpdates_.emplace_back(bitrate, cap);
    // Each call is recorded, but only a bitrate of at least 1 reaches the configuration: after
    // updateBitrate(0, cap) the record has one more entry and config_.bitrate is as before.
    if (bitrate >= 1) config_.bitrate = bitrate;
  }
  double stallDuration() const override { return stall.load(); }
  void requestKeyframe() override {
    ++keyframeRequests;
    // Stays set until a picture is output, so several requests before that picture give one
    // keyframe.
    keyframeDue_ = true;
  }
  // Only an answer for the pipeline to act on; encode() does not check it and takes a picture
  // regardless.
  bool hasRoomForFrame() const override { return room; }
  void encode(const PixelBufferRef& buffer, platform::MediaTime time, platform::MediaTime) override {
    {
      const std::lock_guard lock(mutex_);
      // Recorded before the count below goes up, so a test that has seen n encodes finds at least
      // n times.
      encodeTimes_.push_back(Clock::now());
    }
    ++encodes;
    const auto process = processFrame();
    PixelBufferRef processed = buffer;
    if (process) {
      auto result = process(buffer, config());
      if (!result) {
        // The picture ends here: it is counted in encodes, but there is no processed frame, no
        // output, and a requested keyframe stays due.
        if (auto handler = onError()) handler(result.error());
        return;
      }
      processed = *result;
    }
    if (auto handler = onProcessedFrame()) handler(processed);
    // The first picture is a keyframe without being asked for. The exchange runs first, so that
    // picture also settles a request made before it; with outputOnEncode off, the request is left
    // standing.
    if (outputOnEncode) output(keyframeDue_.exchange(false) || encodes == 1, time);
  }

 private:
  template <class F>
  F get(const F& field) const {
    const std::lock_guard lock(mutex_);
    return field;
  }
  template <class F>
  void set(F& field, F value) {
    const std::lock_guard lock(mutex_);
    field = std::move(value);
  }

  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  core::VideoEncoderConfig config_;
  std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> bitrateUpdates_;
  std::vector<Clock::time_point> encodeTimes_;
  std::atomic<bool> keyframeDue_{false};
  codecs::EncoderErrorHandler onError_;
  codecs::EncodedLossHandler onEncodedLoss_;
  codecs::ConfigurationAppliedHandler onConfigurationApplied_;
  codecs::FrameProcessor processFrame_;
  codecs::ProcessedFrameHandler onProcessedFrame_;
  codecs::TimedAnnexBFrameHandler onTimedAnnexBFrame_;
  codecs::PixelFormatConverter converter_;
};

// Makes ScriptedEncoders, numbered from 1, and keeps every one. `prepare`
// scripts the encoder of a number before the pipeline sees it.
class ScriptedEncoders {
 public:
  std::function<void(ScriptedEncoder&)> prepare;

  services::VideoPipeline::EncoderFactory factory() {
    // The factory holds a pointer to this object, which therefore has to outlive the pipeline that
    // uses it.
    return [this](const core::VideoEncoderConfig& config) {
      // Scripted before the test can see it. The pipeline makes its
      // encoders one at a time.
      auto encoder = std::make_shared<ScriptedEncoder>(static_cast<int>(count()) + 1, config);
      // Called without the lock, so the script may itself call count(), which takes the mutex.
      if (prepare) prepare(*encoder);
      const std::lock_guard lock(mutex_);
      made_.push_back(encoder);
      // Grows together with made_, so entry n - 1 of both belongs to encoder n. This one keeps the
      // configuration as requested, while the encoder's own follows later bitrate updates.
      configs_.push_back(config);
      return encoder;
    };
  }
  std::size_t count() const {
    const std::lock_guard lock(mutex_);
    return made_.size();
  }
  // Number `n`, from 1; waits for it to be made.
  std::shared_ptr<ScriptedEncoder> at(std::size_t n) const {
    // The result is not needed: if the encoder has not come within 10 s, the size check below
    // returns null.
    eventually([&] { return count() >= n; });
    const std::lock_guard lock(mutex_);
    return n <= made_.size() ? made_[n - 1] : nullptr;
  }
  core::VideoEncoderConfig configAt(std::size_t n) const {
    const std::lock_guard lock(mutex_);
    // Does not wait, unlike at(); a number not made yet, or 0, throws std::out_of_range.
    return configs_.at(n - 1);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<ScriptedEncoder>> made_;
  std::vector<core::VideoEncoderConfig> configs_;
};

// Delivers a small picture on every capture while `delivering`, with the
// timestamp of its running number at `rate` (or always the same one when
// `still`). Records its starts, stops and captures.
class ScriptedVideoSource final : public core::VideoSource {
 public:
  explicit ScriptedVideoSource(double rate = 100) : rate_(rate) {}

  std::atomic<bool> delivering{true};
  std::atomic<bool> still{false};
  std::atomic<bool> keepsAll{false};  // keepsEveryPicture()'s answer
  // After this many pictures nothing more is delivered (none: no end).
  std::atomic<std::int64_t> deliverLimit{-1};
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<int> captures{0};
  std::atomic<int> misses{0};
  // The value of misses when stop() is first called; -1 until then.
  std::atomic<int> missesAtFirstStop{-1};
  std::shared_ptr<Gate> stopGate;     // stop() waits here when set
  std::shared_ptr<Gate> captureGate;  // captureFrame() waits here when set

  void failStartsFrom(int start, core::SourceError error) {
    const std::lock_guard lock(mutex_);
    // Starts are counted from 1 and failure lasts: failStartsFrom(2, e) lets the first start
    // succeed and fails the second and all after it.
    failFrom_ = start;
    error_ = std::move(error);
  }
  std::vector<Clock::time_point> startTimes() const {
    const std::lock_guard lock(mutex_);
    return startTimes_;
  }
  std::vector<Clock::time_point> stopTimes() const {
    const std::lock_guard lock(mutex_);
    return stopTimes_;
  }

  std::string name() const override { return "Scripted source"; }
  std::expected<void, core::SourceError> start() override {
    const std::lock_guard lock(mutex_);
    const int number = ++starts;
    startTimes_.push_back(Clock::now());
    // A refused start has already been counted and timed.
    if (failFrom_ && number >= *failFrom_) return std::unexpected(error_);
    return {};
  }
  void stop() override {
    {
      const std::lock_guard lock(mutex_);
      if (++stops == 1) missesAtFirstStop = misses.load();
      stopTimes_.push_back(Clock::now());
    }
    // Waits with the lock released, so the recorded times stay readable while a stop is held.
    if (stopGate) stopGate->pass();
  }
  std::optional<core::CapturedVideoFrame> captureFrame() override {
    ++captures;
    // A capture held here is already in captures. The delivery settings are read only after the
    // gate opens.
    if (captureGate) captureGate->pass();
    const auto limit = deliverLimit.load();
    // A limit of 0 delivers nothing and a negative one sets no end.
    if (!delivering || (limit >= 0 && delivered_ >= limit)) {
      ++misses;
      return std::nullopt;
    }
    const auto number = still ? 1 : ++delivered_;
    // Still pictures use up the limit too, although all of them carry number 1.
    if (still) ++delivered_;
    // At 100 pictures a second, number 3 is stamped 0.03 s; a still source stamps 0.01 s each
    // time.
    return core::CapturedVideoFrame{smallPicture(), platform::MediaTime::fromSeconds(number / rate_, 1'000'000),
                                    static_cast<std::uint64_t>(number)};
  }
  std::optional<core::VideoSourceInfo> sourceInfo() const override { return std::nullopt; }
  bool keepsEveryPicture() const override { return keepsAll; }

 private:
  const double rate_;
  std::int64_t delivered_ = 0;  // the capture thread's
  mutable std::mutex mutex_;
  std::optional<int> failFrom_;
  core::SourceError error_;
  std::vector<Clock::time_point> startTimes_;
  std::vector<Clock::time_point> stopTimes_;
};

}  // namespace qel::test_video_pipeline
