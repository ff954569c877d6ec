// Plays a multichannel PCM feed on a chosen output device so an operator can
// listen to it: per-channel solo, mute and gain, a master volume, folded down
// to at most two speaker channels. It measures nothing.
//
// On the audio engine layer: one engine with one player node per run, in a
// standard float format of min(channels, 2) channels at the monitor's rate;
// the master volume is the volume the engine's mixer stage applies to the
// node's output, never multiplied into the samples.
//
// Threads: feed() may come from any thread (the audio ingest path) while the
// controls are set from another. mutex_ guards the state below it;
// scheduleMutex_ serialises every call into the player node and the engine's
// teardown (the node takes buffers from one producer at a time). Lock order:
// mutex_ before scheduleMutex_; feed() mixes and schedules holding neither
// mutex_ nor, while mixing, scheduleMutex_.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/monitor_channel_state.hpp"
#include "platform/audio/audio_engine.hpp"
#include "platform/audio/audio_output_backend.hpp"

namespace qel::audio {

struct MonitorError {
  enum class Kind : std::uint8_t {
    engineStartFailed,     // detail: the engine's own error
    deviceNotFound,        // detail: the UID (declared for callers; a lost UID plays on the default output)
    formatCreationFailed,  // no detail
  };
  Kind kind;
  std::string detail;

  bool operator==(const MonitorError&) const = default;
};

struct MonitorOutputDevice {
  std::string name;
  std::string uid;

  bool operator==(const MonitorOutputDevice&) const = default;
};

class AudioConfidenceMonitor {
 public:
  static constexpr int kMaxChannels = 16;
  // Buffers that may be scheduled on the node and not yet consumed; a device
  // clock slower than the feed would otherwise grow memory and delay.
  static constexpr int kMaxPendingBuffers = 8;
  // Monitor output: each channel beyond the first pair enters its side at
  // this gain (as written, not exactly 1/√2).
  static constexpr float kFoldGain = 0.7071f;

  // `backend` must outlive the monitor. The channel count is clamped to
  // 1...16; the rate is stored as given.
  AudioConfidenceMonitor(platform::audio::AudioOutputBackend& backend, int channelCount, double sampleRate);
  ~AudioConfidenceMonitor();
  AudioConfidenceMonitor(const AudioConfidenceMonitor&) = delete;
  AudioConfidenceMonitor& operator=(const AudioConfidenceMonitor&) = delete;

  // Starts the engine when not running; nothing when running.
  std::expected<void, MonitorError> start();
  void stop();
  bool isRunning() const;

  float masterVolume() const;
  // Clamped to 0...2 (NaN gives 0), applied at once when running.
  void setMasterVolume(float volume);
  // A channel outside 0..<channelCount is ignored.
  void setSolo(bool solo, int channel);
  void setMute(bool mute, int channel);
  // Clamped to 0...4 (NaN gives 0).
  void setGain(float gain, int channel);
  std::optional<MonitorChannelState> channelState(int channel) const;
  int channelCount() const;
  double sampleRate() const;
  std::optional<platform::audio::AudioFormat> outputFormat() const;

  // Stops when running, takes the clamped count and the rate, resets every
  // channel to the default state, and starts again when it had been running
  // (a start error leaves it stopped).
  void configure(int channelCount, double sampleRate);

  // The backend's devices with at least one output channel, in its order.
  static std::vector<MonitorOutputDevice> availableOutputDevices(platform::audio::AudioOutputBackend& backend);
  // The device to play on (none: the system default). When running, restarts
  // on it; a UID that matches no device plays on the default output.
  void selectOutputDevice(std::optional<std::string> uid);
  std::optional<std::string> selectedDeviceUid() const;

  // One block of interleaved floats of `channelCount` channels (1...16),
  // `count` samples, a whole number of frames. Malformed blocks, and blocks
  // while stopped, are ignored.
  void feed(const float* samples, std::size_t count, int channelCount);
  // The same for bytes of interleaved floats (whole floats only).
  void feed(std::span<const std::uint8_t> bytes, int channelCount);

  // Buffers dropped because kMaxPendingBuffers were already scheduled (or the
  // node refused them).
  std::uint64_t droppedBufferCount() const;

 private:
  void stopLocked();
  std::expected<void, MonitorError> startLocked();

  platform::audio::AudioOutputBackend& backend_;

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::unique_ptr<platform::audio::AudioEngine> engine_;
  std::shared_ptr<platform::audio::AudioPlayerNode> playerNode_;
  std::vector<MonitorChannelState> channelStates_;
  float masterVolume_ = 1.0f;
  int channelCount_;
  double sampleRate_;
  bool isRunning_ = false;
  std::optional<std::string> selectedDeviceUid_;
  std::optional<platform::audio::AudioFormat> outputFormat_;
  std::vector<std::unique_ptr<platform::audio::AudioPcmBuffer>> pendingBuffers_;
  // Scheduled and not yet consumed, for this run's node: decremented by the
  // node's completions (engine notifier). A new run gets a new counter, since
  // a stopped node drops its buffers without completing them.
  std::shared_ptr<std::atomic<int>> scheduledUnconsumed_;
  std::uint64_t droppedBuffers_ = 0;

  std::mutex scheduleMutex_;
};

}  // namespace qel::audio
