// The viewer's loudspeaker output: takes decoded, routed programme audio
// (interleaved 32-bit float with a media timestamp per packet), keeps it in a
// ring, and feeds an engine graph (one player node on the output device) with
// 1024-frame buffers, following the shared playback clock so that sound
// stays in step with the picture.
//
// State lives on one serial state queue ("com.qel.media.audio-player.state"
// in programs, a ManualExecutor in tests). Public operations run on it
// synchronously (inline when already on it), except writeWithoutWaiting(),
// which posts in call order like them; buffer completions, engine
// configuration changes, sleep and wake, and recovery timers only post onto
// it, hold the player weakly, and re-check generation and epoch there.
//
// Lifecycle: start() builds the graph (failures come back as
// AudioPlayerError); later failures are handled by graph recovery with
// back-off (0.05 s doubling to 0.8 s, five attempts). Sleep tears the graph
// down; wake rebuilds it at once.
//
// The graph's engine and node are the audio engine layer's
// (platform/audio); the file audio_player_write.cpp holds the write path and
// the scheduling of buffers.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "media/audio_clock_follower.hpp"
#include "media/audio_player_error.hpp"
#include "media/audio_player_sample_timeline.hpp"
#include "media/audio_ring_buffer.hpp"
#include "media/media_playback_clock.hpp"
#include "platform/audio/audio_engine.hpp"
#include "platform/audio/system_sleep_monitor.hpp"
#include "platform/runtime/log.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::media {

class AudioPlayer : public std::enable_shared_from_this<AudioPlayer> {
 public:
  static constexpr std::int64_t kBufferFrames = 1024;
  static constexpr int kQueuedBuffers = 3;

  struct Options {
    std::int64_t sampleRate = 48000;
    std::int64_t channelCount = 2;
    std::optional<platform::audio::AudioLayoutTag> channelLayoutTag;
    std::shared_ptr<MediaPlaybackClock> playbackClock;
    bool deferPlaybackUntilFirstWrite = true;
    bool followsTimestamps = true;
    double bufferSeconds = 0.2;
  };

  struct Environment {
    // The state queue; makeStateQueue() gives the program's one.
    std::shared_ptr<platform::RunLoop> stateQueue;
    // Must outlive the player; without one, start() fails.
    platform::audio::AudioOutputBackend* backend = nullptr;
    // Optional; must outlive the player.
    platform::audio::SystemSleepMonitor* sleepMonitor = nullptr;
    std::string deviceUid;
  };

  // What tests and diagnostics read, taken on the state queue.
  struct Snapshot {
    bool running = false;
    bool hasGraph = false;
    bool playbackStarted = false;
    bool platformSuspended = false;
    bool recoveryScheduled = false;
    std::int64_t recoveryAttempt = 0;
    std::uint64_t graphGeneration = 0;
    std::int64_t scheduledFrames = 0;
    std::int64_t trimmedFrames = 0;
    double delayMs = 0;
    std::int64_t ringSamples = 0;
    std::int64_t ringCapacity = 0;
    std::int64_t overwrittenSamples = 0;
    std::optional<AudioPlayerSampleTimeline> timeline;
    AudioClockFollower clockFollower;
    std::optional<platform::audio::AudioFormat> outputFormat;
    std::size_t lifecycleObservers = 0;
    std::int64_t appliedPlayoutLeadFrames = 0;
    // Buffers planned with a drop or a hold since creation (diagnostics).
    std::uint64_t dropPlans = 0;
    std::uint64_t holdPlans = 0;
  };

  static std::shared_ptr<platform::RunLoop> makeStateQueue();
  static std::shared_ptr<AudioPlayer> create(Options options, Environment environment);
  ~AudioPlayer();
  AudioPlayer(const AudioPlayer&) = delete;
  AudioPlayer& operator=(const AudioPlayer&) = delete;

  std::expected<void, AudioPlayerError> start();
  void stop();
  void setDelay(double milliseconds);
  void write(std::span<const std::uint8_t> samples, const platform::MediaTime& presentationTime);
  // The same write without waiting for it: posted onto the state queue (run
  // inline when already on it), so it keeps its place among the operations
  // called before and after it, as write() does; only the caller goes on at
  // once. Spares the calling thread a wakeup per packet.
  void writeWithoutWaiting(std::vector<std::uint8_t> samples, const platform::MediaTime& presentationTime);

  bool isRunning();
  void setMuted(bool muted);
  void setPlayoutLead(double milliseconds);
  void setDelay(double milliseconds, std::vector<std::pair<std::vector<std::uint8_t>, platform::MediaTime>> replaying);
  bool checkForStall();

  Snapshot snapshot();

  // For tests of the buffer plans: change the clock follower on the state
  // queue, or have the next buffers use `decisions`, in order, instead of
  // asking the follower or the latency trim.
  void editClockFollowerForTesting(const std::function<void(AudioClockFollower&)>& edit);
  void forceNextDecisionsForTesting(std::vector<AudioClockFollower::Decision> decisions);
  // The ring's capacity limit in samples: what a run can legitimately need.
  std::int64_t ringCapacityLimit() const { return ringCapacityLimit_; }

  // The channel layout used for a channel count when none was given.
  static std::optional<platform::audio::AudioLayoutTag> audioChannelLayoutTag(std::int64_t channelCount) {
    return platform::audio::audioChannelLayoutTag(channelCount);
  }
  std::optional<platform::audio::AudioFormat> makeOutputFormat() const;

 private:
  struct ObserverRegistration;
  struct EngineObserver;

  AudioPlayer(Options options, Environment environment);

  template <class F>
  auto onStateQueue(F&& work) -> decltype(work());

  // Lifecycle (audio_player.cpp).
  std::expected<void, AudioPlayerError> startLocked();
  void stopLocked();
  void setDelayLocked(double milliseconds);
  void installLifecycleObserversLocked();
  void removeLifecycleObserversLocked();
  std::expected<void, AudioPlayerError> configureGraphLocked();
  void installEngineConfigurationObserverLocked(const std::shared_ptr<platform::audio::AudioEngine>& engine,
                                                AudioPlayerGraphGeneration generation);
  void removeEngineConfigurationObserverLocked();
  void invalidateGraphLocked(bool resetTiming);
  void resetTimingLocked();
  bool restartPlaybackLocked();
  void requestGraphRecoveryLocked(const std::string& reason);
  void scheduleRecoveryLocked(const std::string& reason, bool immediate);
  void attemptGraphRecoveryLocked(std::uint64_t epoch, const std::string& reason, std::int64_t attempt);
  void handlePlatformSleepLocked();
  void handlePlatformWakeLocked();
  void handleEngineConfigurationChangeLocked(const std::shared_ptr<platform::audio::AudioEngine>& engine,
                                             AudioPlayerGraphGeneration generation);
  void ensureRingCapacityLocked(std::int64_t samples);
  const platform::Clocks& clocks() const;
  platform::MediaTime hostNow() const;

  // Write path (audio_player_write.cpp).
  void writeLocked(std::span<const std::uint8_t> samples, const platform::MediaTime& presentationTime);
  void primeLocked(const platform::MediaTime& presentationTime, bool timelineReset);
  bool startPlaybackLocked(const std::shared_ptr<platform::audio::AudioPlayerNode>& player,
                           const platform::audio::AudioFormat& format);
  bool scheduleNextBufferLocked(const std::shared_ptr<platform::audio::AudioPlayerNode>& player,
                                const platform::audio::AudioFormat& format, AudioPlayerGraphGeneration generation);
  double expectedPlaybackLeadLocked() const;
  std::optional<double> measurePlaybackLeadLocked(const platform::audio::AudioPlayerNode& player,
                                                  MediaPlaybackClock& clock, std::int64_t bufferedFrames);
  void handleBufferConsumedLocked(const std::shared_ptr<platform::audio::AudioPlayerNode>& player,
                                  AudioPlayerGraphGeneration generation);

  const std::shared_ptr<spdlog::logger> logger_;
  const Environment environment_;
  const std::int64_t sampleRate_;
  const std::int64_t channelCount_;
  const std::optional<platform::audio::AudioLayoutTag> channelLayoutTag_;
  const std::shared_ptr<MediaPlaybackClock> playbackClock_;
  const bool deferPlaybackUntilFirstWrite_;
  const std::int64_t ringCapacityLimit_;

  // Everything below: state queue only.
  std::shared_ptr<platform::audio::AudioEngine> audioEngine_;
  std::shared_ptr<platform::audio::AudioPlayerNode> playerNode_;
  AudioRingBuffer ringBuffer_;
  std::optional<AudioPlayerSampleTimeline> sampleTimeline_;
  AudioPlayerLatencyTrim latencyTrim_;
  AudioClockFollower clockFollower_;
  std::int64_t scheduledFrames_ = 0;
  bool running_ = false;
  bool playbackStarted_ = false;
  std::optional<platform::audio::AudioFormat> outputFormat_;
  std::optional<platform::MediaTime> firstFramePTS_;
  platform::MonotonicClock::time_point lastFrameTime_;
  double delayMs_ = 0;
  bool muted_ = false;
  bool delayApplied_ = false;
  std::int64_t playoutLeadFrames_ = 0;
  std::int64_t appliedPlayoutLeadFrames_ = 0;
  AudioPlayerGraphGeneration graphGeneration_;
  bool platformSuspended_ = false;
  std::int64_t trimmedFrames_ = 0;
  bool recoveryScheduled_ = false;
  std::int64_t recoveryAttempt_ = 0;
  std::uint64_t recoveryEpoch_ = 0;
  std::vector<platform::audio::SystemSleepMonitor::Registration> lifecycleObservers_;
  std::shared_ptr<EngineObserver> engineConfigurationObserver_;
  std::vector<AudioClockFollower::Decision> forcedDecisions_;
  std::uint64_t dropPlans_ = 0;
  std::uint64_t holdPlans_ = 0;
};

}  // namespace qel::media
