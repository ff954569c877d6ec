// The audio graph: one player node connected through the mixer stage to an
// output device.
//
//   engine.attach(node); engine.connect(node, format); engine.start();
//   node.schedule(...); node.play();
//
// The device is chosen by UID (empty: the system's default output) and
// opened, at start, in the node's format when it takes it, else in its own
// default rate and channel count with the mixer stage converting.
//
// Timing: host time is the monotonic clock of the backend's Clocks. In each
// callback the engine adds the backend's DAC offset (or the stream's output
// latency) to that clock's reading, and a delay-locked loop smooths the
// sample-to-host mapping; the node's lastRenderTime() reads it. The mapping
// and the drift are published without a lock.
//
// Events: the configuration-change handler runs on the engine's notifier
// (never on the render thread) when the stream fails, the device goes away,
// the default output changes, or callbacks stop for longer than the stall
// timeout while running (once per stall).
//
// Threads: attach/connect/start/stop and the handler's installation on the
// controller thread; timing reads from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/audio_format.hpp"
#include "platform/audio/audio_mixer_stage.hpp"
#include "platform/audio/audio_output_backend.hpp"
#include "platform/audio/audio_player_node.hpp"
#include "platform/audio/delay_locked_loop.hpp"
#include "platform/audio/seqlock.hpp"

namespace qel::platform::audio {

struct AudioEngineTiming {
  // The device's current output latency: from a callback's start until its
  // first frame is heard, smoothed.
  Duration outputLatency{};
  double driftPpm = 0;
  double deviceRate = 0;
  std::int64_t deviceChannels = 0;
  bool converting = false;
  // Device frames rendered so far: the next callback starts with this one.
  std::int64_t deviceFramesRendered = 0;
};

class AudioEngine final : private AudioStreamClient {
 public:
  static constexpr Duration kStallTimeout = std::chrono::milliseconds(500);

  // `backend` must outlive the engine.
  explicit AudioEngine(AudioOutputBackend& backend, std::string deviceUid = {});
  ~AudioEngine() override;
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  AudioResult attach(std::shared_ptr<AudioPlayerNode> node);
  AudioResult connect(const AudioPlayerNode& node, const AudioFormat& format);
  AudioResult start();
  void stop();
  bool isRunning() const { return running_.load(std::memory_order_acquire); }

  void setConfigurationChangeHandler(std::function<void(const std::string& reason)> handler);

  // None until the first callback of the running stream.
  std::optional<AudioEngineTiming> timing() const;
  // When a frame the node started to play now would reach the DAC: the next
  // callback's first frame, by the smoothed mapping (before the first
  // callback: now plus the stream's output latency). None when not running.
  std::optional<MonotonicClock::time_point> presentationHostTime() const;
  const Clocks& clocks() const { return backend_.clocks(); }

 private:
  struct Published {
    std::int64_t nextDeviceSample;
    std::int64_t nextHostNanos;
    std::int64_t latencyNanos;
    double driftPpm;
    double secondsPerFrame;
    bool valid;
  };

  void render(float* interleaved, std::int64_t frames, const AudioRenderTiming& timing) noexcept override;
  void service(MonotonicClock::time_point now) override;
  void configurationChanged(const std::string& reason) override;
  static void pullNode(void* context, float* const* planes, std::int64_t frames, Duration delay);

  AudioOutputBackend& backend_;
  const std::string deviceUid_;
  std::shared_ptr<AudioPlayerNode> node_;
  std::optional<AudioFormat> format_;
  std::unique_ptr<AudioOutputStream> stream_;
  std::function<void(const std::string&)> handler_;
  AudioMixerStage mixer_;
  std::atomic<bool> running_{false};
  double deviceRate_ = 0;
  std::int64_t deviceChannels_ = 0;
  Duration streamLatency_{};

  // Render thread only (reset by start() before the stream runs).
  std::optional<DelayLockedLoop> loop_;
  std::int64_t deviceSample_ = 0;
  MonotonicClock::time_point renderDacTime_{};
  double latencyFiltered_ = 0;

  std::atomic<std::int64_t> lastCallbackNanos_{0};
  // Notifier only.
  bool stallReported_ = false;

  Seqlock<Published> published_;
};

}  // namespace qel::platform::audio
