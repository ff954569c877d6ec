// Test doubles for the streamer's audio path: a capture source that hands
// out scripted blocks and can fail to start or hold its stop, block
// builders, and a wait for conditions another thread brings about.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/audio_source.hpp"
#include "core/captured_audio_samples.hpp"

namespace qel::services::test_audio {

// Builds float32 audio blocks, reads them back as floats, and plays a capture source whose blocks,
// start failure and stop delay the test decides. Blocks enter the source through push and leave
// through nextSamples in the same order. One mutex guards the source's changing state, so a test
// can script and count while another thread drives it. A held stop is a handshake: holdStops
// before the stop begins, waitForStopEntered to learn that it has been reached, then releaseStops
// to let it finish.
inline core::CapturedAudioSamples floatSamples(const std::vector<float>& samples, std::int64_t channels,
                                               platform::MediaTime timestamp, std::int64_t rate = 48000) {
  std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
  // An empty vector may return a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  core::CapturedAudioSamples block;
  block.data = core::makeSharedBytes(std::move(bytes));
  block.sampleRate = rate;
  block.channelCount = channels;
  block.timestamp = timestamp;
  block.format = core::AudioSampleFormat::float32;
  return block;
}

// Copies instead of casting, since a byte span needn't be aligned for float. The division drops an
// incomplete tail: 10 bytes give 2 floats.
inline std::vector<float> floatsIn(std::span<const std::uint8_t> bytes) {
  std::vector<float> out(bytes.size() / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// Polls until `condition` holds; false when it does not within `timeout`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so it runs at least once even with a zero
  // timeout. It runs on the calling thread and must do its own locking.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The rate and channel count are only reported; pushed blocks are not checked against them, so a
// test can script a block that disagrees.
class FakeAudioSource final : public core::AudioSource {
 public:
  explicit FakeAudioSource(std::int64_t rate = 48000, std::int64_t channels = 2) : rate_(rate), channels_(channels) {}

  std::string name() const override { return "scripted audio"; }
  std::int64_t sampleRate() const override { return rate_; }
  std::int64_t channelCount() const override { return channels_; }

  std::expected<void, core::SourceError> start() override {
    std::lock_guard guard(lock_);
    // Counted before the error check, so starts() includes failed attempts.
    ++starts_;
    if (startError_) return std::unexpected(core::SourceError{"FakeAudioSource", 1, *startError_});
    return {};
  }

  void stop() override {
    std::unique_lock guard(lock_);
    // Counted on entry, apart from stops_, so a stop that is being held can be told from one that
    // has finished.
    ++stopsEntered_;
    changed_.notify_all();
    // Waiting gives up the lock, which lets releaseStops and the counters work meanwhile. There is
    // no timeout: a held stop returns only after releaseStops.
    changed_.wait(guard, [&] { return !holdStops_; });
    ++stops_;
  }

  std::optional<core::CapturedAudioSamples> nextSamples() override {
    std::lock_guard guard(lock_);
    // An empty queue answers at once and is not an end of stream; a later push makes blocks
    // available again.
    if (blocks_.empty()) return std::nullopt;
    auto block = std::move(blocks_.front());
    blocks_.pop_front();
    ++handedOut_;
    return block;
  }

  void push(core::CapturedAudioSamples block) {
    std::lock_guard guard(lock_);
    blocks_.push_back(std::move(block));
  }
  void failStartWith(std::string message) {
    std::lock_guard guard(lock_);
    // The error stays set, so every later start fails as well.
    startError_ = std::move(message);
  }
  // stop() waits until releaseStops().
  void holdStops() {
    std::lock_guard guard(lock_);
    holdStops_ = true;
  }
  void releaseStops() {
    std::lock_guard guard(lock_);
    holdStops_ = false;
    changed_.notify_all();
  }
  bool waitForStopEntered(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock guard(lock_);
    // Tests the counter and not the wake-up itself, so a stop that was entered before this call is
    // also seen. Returns false on timeout.
    return changed_.wait_for(guard, timeout, [&] { return stopsEntered_ > 0; });
  }

  int starts() const {
    std::lock_guard guard(lock_);
    return starts_;
  }
  int stops() const {
    std::lock_guard guard(lock_);
    return stops_;
  }
  std::size_t pending() const {
    std::lock_guard guard(lock_);
    return blocks_.size();
  }
  int handedOut() const {
    std::lock_guard guard(lock_);
    return handedOut_;
  }

 private:
  const std::int64_t rate_;
  const std::int64_t channels_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::deque<core::CapturedAudioSamples> blocks_;
  std::optional<std::string> startError_;
  bool holdStops_ = false;
  int starts_ = 0;
  int stops_ = 0;
  int stopsEntered_ = 0;
  int handedOut_ = 0;
};

}  // namespace qel::services::test_audio
