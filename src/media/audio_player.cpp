#include "media/audio_player.hpp"

#include <atomic>
#include <cmath>
#include <future>

#include "media/host_time.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qel::media {

using platform::MediaTime;
using platform::audio::AudioEngine;
using platform::audio::AudioFormat;
using platform::audio::AudioPlayerNode;

namespace {

// The ring's first capacity: channels × integer part of (buffer seconds, at
// least 0.6, plus 0.5 when following timestamps) × rate.
std::int64_t audioPlayerInitialCapacity(const AudioPlayer::Options& o) {
  const double seconds = std::max(o.bufferSeconds, 0.6) + (o.followsTimestamps ? 0.5 : 0.0);
  const double frames = std::floor(seconds * static_cast<double>(o.sampleRate));
  const double samples = static_cast<double>(o.channelCount) * (std::isfinite(frames) ? frames : 0.0);
  if (!(samples >= 1)) return 1;
  return samples > 1e9 ? 1'000'000'000 : static_cast<std::int64_t>(samples);
}

// What a run can legitimately hold: 1.1 s of priming headroom, the longest
// playout lead (4 s) and the hold headroom (0.6 s). Holds steered by the
// sender's timestamps must not grow the ring past it.
std::int64_t audioPlayerCapacityLimit(const AudioPlayer::Options& o, std::int64_t initial) {
  const double rate = static_cast<double>(o.sampleRate);
  const double frames = std::floor(1.1 * rate) + 4.0 * rate + std::floor(0.6 * rate);
  const double samples = static_cast<double>(o.channelCount) * frames;
  if (!(samples >= 1)) return initial;
  return std::max(initial, samples > 2e9 ? std::int64_t{2'000'000'000} : static_cast<std::int64_t>(samples));
}

double audioPlayerClampDelay(double milliseconds) {
  if (!std::isfinite(milliseconds) || milliseconds < 0) return 0;
  return std::min(milliseconds, 2000.0);
}

}  // namespace

// The configuration-change registration of one engine: the notification
// carries the generation it was installed for, read by the engine's notifier.
struct AudioPlayer::EngineObserver {
  std::weak_ptr<AudioEngine> engine;
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> installed{false};
};

std::shared_ptr<platform::RunLoop> AudioPlayer::makeStateQueue() {
  return std::make_shared<platform::SerialQueue>("com.qel.media.audio-player.state", "audio-player");
}

std::shared_ptr<AudioPlayer> AudioPlayer::create(Options options, Environment environment) {
  return std::shared_ptr<AudioPlayer>(new AudioPlayer(std::move(options), std::move(environment)));
}

AudioPlayer::AudioPlayer(Options options, Environment environment)
    : logger_(platform::logger("qel.media.audioplayer")),
      environment_(std::move(environment)),
      sampleRate_(options.sampleRate),
      channelCount_(options.channelCount),
      channelLayoutTag_(options.channelLayoutTag),
      playbackClock_(options.playbackClock),
      deferPlaybackUntilFirstWrite_(options.deferPlaybackUntilFirstWrite),
      ringCapacityLimit_(audioPlayerCapacityLimit(options, audioPlayerInitialCapacity(options))),
      ringBuffer_(audioPlayerInitialCapacity(options)),
      lastFrameTime_(clocks().monotonicNow()) {
  if (options.followsTimestamps) sampleTimeline_ = AudioPlayerSampleTimeline{};
}

AudioPlayer::~AudioPlayer() {
  // The same steps as stop(), on the state queue, before the object goes.
  onStateQueue([this] { stopLocked(); });
}

template <class F>
auto AudioPlayer::onStateQueue(F&& work) -> decltype(work()) {
  auto& queue = *environment_.stateQueue;
  if (queue.isCurrent()) return work();
  std::packaged_task<decltype(work())()> job([&work] { return work(); });
  auto result = job.get_future();
  queue.post(std::move(job));
  return result.get();
}

const platform::Clocks& AudioPlayer::clocks() const {
  return environment_.backend ? environment_.backend->clocks() : platform::SystemClocks::instance();
}

MediaTime AudioPlayer::hostNow() const { return media::hostNow(clocks()); }

std::optional<AudioFormat> AudioPlayer::makeOutputFormat() const {
  const auto tag = channelLayoutTag_ ? channelLayoutTag_ : platform::audio::audioChannelLayoutTag(channelCount_);
  if (tag) {
    const auto layout = platform::audio::AudioChannelLayoutDescriptor::fromTag(*tag);
    if (layout && layout->channelCount == channelCount_) {
      return AudioFormat::standard(static_cast<double>(sampleRate_), *layout);
    }
  }
  return AudioFormat::discrete(static_cast<double>(sampleRate_), channelCount_);
}

// Public operations.

std::expected<void, AudioPlayerError> AudioPlayer::start() {
  return onStateQueue([this] { return startLocked(); });
}

void AudioPlayer::stop() {
  onStateQueue([this] { stopLocked(); });
}

void AudioPlayer::setDelay(double milliseconds) {
  onStateQueue([this, milliseconds] { setDelayLocked(milliseconds); });
}

void AudioPlayer::write(std::span<const std::uint8_t> samples, const MediaTime& presentationTime) {
  onStateQueue([&] { writeLocked(samples, presentationTime); });
}

void AudioPlayer::writeWithoutWaiting(std::vector<std::uint8_t> samples, const MediaTime& presentationTime) {
  auto& queue = *environment_.stateQueue;
  if (queue.isCurrent()) return writeLocked(samples, presentationTime);
  // Weakly held: a player released meanwhile has nothing left to write to.
  queue.post([weak = weak_from_this(), samples = std::move(samples), presentationTime] {
    if (const auto self = weak.lock()) self->writeLocked(samples, presentationTime);
  });
}

bool AudioPlayer::isRunning() {
  return onStateQueue([this] { return running_ && audioEngine_ != nullptr; });
}

void AudioPlayer::setMuted(bool muted) {
  onStateQueue([this, muted] {
    muted_ = muted;
    if (playerNode_) playerNode_->setVolume(muted ? 0.0f : 1.0f);
  });
}

void AudioPlayer::setPlayoutLead(double milliseconds) {
  std::weak_ptr<AudioPlayer> weak = weak_from_this();
  environment_.stateQueue->post([weak, milliseconds] {
    auto self = weak.lock();
    if (!self) return;
    const double frames =
        std::floor(audioPlayerClampDelay(milliseconds) * static_cast<double>(self->sampleRate_) / 1000);
    self->playoutLeadFrames_ = std::isfinite(frames) ? static_cast<std::int64_t>(frames) : 0;
  });
}

void AudioPlayer::setDelay(double milliseconds,
                           std::vector<std::pair<std::vector<std::uint8_t>, MediaTime>> replaying) {
  std::weak_ptr<AudioPlayer> weak = weak_from_this();
  environment_.stateQueue->post([weak, milliseconds, replaying = std::move(replaying)] {
    auto self = weak.lock();
    if (!self) return;
    self->setDelayLocked(milliseconds);
    for (const auto& [samples, time] : replaying) self->writeLocked(samples, time);
  });
}

bool AudioPlayer::checkForStall() {
  return onStateQueue([this] {
    if (clocks().monotonicNow() - lastFrameTime_ > std::chrono::milliseconds(100)) {
      resetTimingLocked();
      return true;
    }
    return false;
  });
}

AudioPlayer::Snapshot AudioPlayer::snapshot() {
  return onStateQueue([this] {
    Snapshot s;
    s.running = running_;
    s.hasGraph = audioEngine_ != nullptr;
    s.playbackStarted = playbackStarted_;
    s.platformSuspended = platformSuspended_;
    s.recoveryScheduled = recoveryScheduled_;
    s.recoveryAttempt = recoveryAttempt_;
    s.graphGeneration = graphGeneration_.value;
    s.scheduledFrames = scheduledFrames_;
    s.trimmedFrames = trimmedFrames_;
    s.delayMs = delayMs_;
    s.ringSamples = ringBuffer_.availableSamples();
    s.ringCapacity = ringBuffer_.capacity();
    s.overwrittenSamples = ringBuffer_.overwrittenSamples();
    s.timeline = sampleTimeline_;
    s.clockFollower = clockFollower_;
    s.outputFormat = outputFormat_;
    s.lifecycleObservers = lifecycleObservers_.size();
    s.appliedPlayoutLeadFrames = appliedPlayoutLeadFrames_;
    s.dropPlans = dropPlans_;
    s.holdPlans = holdPlans_;
    return s;
  });
}

void AudioPlayer::editClockFollowerForTesting(const std::function<void(AudioClockFollower&)>& edit) {
  onStateQueue([&] { edit(clockFollower_); });
}

void AudioPlayer::forceNextDecisionsForTesting(std::vector<AudioClockFollower::Decision> decisions) {
  onStateQueue([&] { forcedDecisions_.insert(forcedDecisions_.end(), decisions.begin(), decisions.end()); });
}

// Lifecycle.

std::expected<void, AudioPlayerError> AudioPlayer::startLocked() {
  if (running_ && audioEngine_ && audioEngine_->isRunning() && playerNode_) return {};
  running_ = true;
  platformSuspended_ = false;
  ++recoveryEpoch_;
  recoveryScheduled_ = false;
  recoveryAttempt_ = 0;
  installLifecycleObserversLocked();
  auto configured = configureGraphLocked();
  if (!configured) stopLocked();
  return configured;
}

void AudioPlayer::stopLocked() {
  running_ = false;
  platformSuspended_ = false;
  ++recoveryEpoch_;
  recoveryScheduled_ = false;
  recoveryAttempt_ = 0;
  invalidateGraphLocked(true);
  removeLifecycleObserversLocked();
}

void AudioPlayer::setDelayLocked(double milliseconds) {
  const double clamped = audioPlayerClampDelay(milliseconds);
  if (clamped == delayMs_) return;
  delayMs_ = clamped;
  restartPlaybackLocked();
  resetTimingLocked();
}

void AudioPlayer::installLifecycleObserversLocked() {
  if (!lifecycleObservers_.empty() || !environment_.sleepMonitor) return;
  std::weak_ptr<AudioPlayer> weak = weak_from_this();
  std::weak_ptr<platform::RunLoop> queue = environment_.stateQueue;
  auto postToPlayer = [weak, queue](void (AudioPlayer::*handler)()) {
    return [weak, queue, handler] {
      if (auto loop = queue.lock()) {
        loop->post([weak, handler] {
          if (auto self = weak.lock()) (self.get()->*handler)();
        });
      }
    };
  };
  lifecycleObservers_.push_back(environment_.sleepMonitor->observe(
      {postToPlayer(&AudioPlayer::handlePlatformSleepLocked), postToPlayer(&AudioPlayer::handlePlatformWakeLocked)}));
}

void AudioPlayer::removeLifecycleObserversLocked() { lifecycleObservers_.clear(); }

std::expected<void, AudioPlayerError> AudioPlayer::configureGraphLocked() {
  using Kind = AudioPlayerError::Kind;
  if (!running_ || platformSuspended_) return {};
  const auto format = makeOutputFormat();
  if (!format) return std::unexpected(AudioPlayerError{Kind::formatCreationFailed, {}});
  if (!environment_.backend) return std::unexpected(AudioPlayerError{Kind::engineStartFailed, "no audio output"});

  auto engine = std::make_shared<AudioEngine>(*environment_.backend, environment_.deviceUid);
  auto node = std::make_shared<AudioPlayerNode>();
  node->setVolume(muted_ ? 0.0f : 1.0f);

  // The engine's notifier reports configuration changes; the registration
  // decides whether they reach the player, and with which generation.
  auto observer = std::make_shared<EngineObserver>();
  observer->engine = engine;
  {
    std::weak_ptr<AudioPlayer> weak = weak_from_this();
    std::weak_ptr<platform::RunLoop> queue = environment_.stateQueue;
    std::weak_ptr<EngineObserver> weakObserver = observer;
    engine->setConfigurationChangeHandler([weak, queue, weakObserver](const std::string&) {
      auto registration = weakObserver.lock();
      auto loop = queue.lock();
      if (!registration || !loop || !registration->installed.load()) return;
      const AudioPlayerGraphGeneration generation{registration->generation.load()};
      loop->post([weak, engine = registration->engine, generation] {
        auto self = weak.lock();
        auto current = engine.lock();
        if (self && current) self->handleEngineConfigurationChangeLocked(current, generation);
      });
    });
  }

  if (auto attached = engine->attach(node); !attached) {
    return std::unexpected(
        AudioPlayerError{Kind::graphConfigurationFailed,
                         attached.error().empty() ? "AVAudioEngine rejected player attachment" : attached.error()});
  }
  if (auto connected = engine->connect(*node, *format); !connected) {
    (void)node->stop();
    engine->stop();
    return std::unexpected(
        AudioPlayerError{Kind::graphConfigurationFailed,
                         connected.error().empty() ? "AVAudioEngine rejected player connection" : connected.error()});
  }
  if (auto started = engine->start(); !started) {
    (void)node->stop();
    engine->stop();
    return std::unexpected(AudioPlayerError{
        Kind::engineStartFailed, started.error().empty() ? "AVAudioEngine failed to start" : started.error()});
  }

  // Replacing a graph stops the old one first.
  if (audioEngine_) invalidateGraphLocked(false);
  audioEngine_ = engine;
  playerNode_ = node;
  outputFormat_ = format;
  playbackStarted_ = false;
  graphGeneration_.increment();
  engineConfigurationObserver_ = observer;
  installEngineConfigurationObserverLocked(engine, graphGeneration_);

  if (!deferPlaybackUntilFirstWrite_ || firstFramePTS_) {
    if (!startPlaybackLocked(node, *format)) {
      return std::unexpected(AudioPlayerError{Kind::playerStartFailed, "AVAudioPlayerNode failed to enter playback"});
    }
  }
  return {};
}

void AudioPlayer::installEngineConfigurationObserverLocked(const std::shared_ptr<AudioEngine>& engine,
                                                           AudioPlayerGraphGeneration generation) {
  if (!engineConfigurationObserver_ || engineConfigurationObserver_->engine.lock() != engine) return;
  engineConfigurationObserver_->generation.store(generation.value);
  engineConfigurationObserver_->installed.store(true);
}

void AudioPlayer::removeEngineConfigurationObserverLocked() {
  if (engineConfigurationObserver_) engineConfigurationObserver_->installed.store(false);
}

void AudioPlayer::invalidateGraphLocked(bool resetTiming) {
  removeEngineConfigurationObserverLocked();
  engineConfigurationObserver_.reset();
  graphGeneration_.increment();
  auto node = std::exchange(playerNode_, nullptr);
  auto engine = std::exchange(audioEngine_, nullptr);
  outputFormat_.reset();
  playbackStarted_ = false;
  if (node) {
    if (auto stopped = node->stop(); !stopped) {
      logger_->error("AVAudioPlayerNode stop rejected: {}",
                     stopped.error().empty() ? "unknown exception" : stopped.error());
    }
  }
  if (engine) engine->stop();
  if (resetTiming) resetTimingLocked();
}

void AudioPlayer::resetTimingLocked() {
  ringBuffer_.clear();
  firstFramePTS_.reset();
  delayApplied_ = false;
  if (sampleTimeline_) sampleTimeline_ = AudioPlayerSampleTimeline{};
  latencyTrim_ = AudioPlayerLatencyTrim{};
  clockFollower_ = AudioClockFollower{};
}

bool AudioPlayer::restartPlaybackLocked() {
  ringBuffer_.clear();
  latencyTrim_ = AudioPlayerLatencyTrim{};
  clockFollower_ = AudioClockFollower{};
  firstFramePTS_.reset();
  delayApplied_ = false;
  if (playbackStarted_ && playerNode_ && audioEngine_) {
    playbackStarted_ = false;
    graphGeneration_.increment();
    if (auto stopped = playerNode_->stop(); !stopped) {
      requestGraphRecoveryLocked(stopped.error().empty() ? "source timeline reset failed" : stopped.error());
      return false;
    }
    installEngineConfigurationObserverLocked(audioEngine_, graphGeneration_);
  }
  return true;
}

void AudioPlayer::ensureRingCapacityLocked(std::int64_t samples) {
  ringBuffer_.ensureCapacity(std::min(samples, ringCapacityLimit_));
}

// Recovery.

void AudioPlayer::requestGraphRecoveryLocked(const std::string& reason) {
  logger_->error("Invalidating audio graph: {}", reason);
  invalidateGraphLocked(true);
  scheduleRecoveryLocked(reason, false);
}

void AudioPlayer::scheduleRecoveryLocked(const std::string& reason, bool immediate) {
  if (!running_ || platformSuspended_ || recoveryScheduled_) return;
  if (immediate) recoveryAttempt_ = 0;
  recoveryAttempt_ += 1;
  if (recoveryAttempt_ > 5) {
    logger_->error("Audio graph recovery exhausted after {}", reason);
    return;
  }
  recoveryScheduled_ = true;
  const auto epoch = ++recoveryEpoch_;
  const auto attempt = recoveryAttempt_;
  const double delay = immediate ? 0.0 : std::min(0.05 * std::pow(2.0, static_cast<double>(attempt - 1)), 1.0);
  std::weak_ptr<AudioPlayer> weak = weak_from_this();
  auto work = [weak, epoch, reason, attempt] {
    if (auto self = weak.lock()) self->attemptGraphRecoveryLocked(epoch, reason, attempt);
  };
  if (immediate) {
    environment_.stateQueue->post(std::move(work));
  } else {
    environment_.stateQueue->after(platform::durationFromSeconds(delay), std::move(work));
  }
}

void AudioPlayer::attemptGraphRecoveryLocked(std::uint64_t epoch, const std::string& reason, std::int64_t attempt) {
  if (epoch != recoveryEpoch_ || !running_ || platformSuspended_) return;
  recoveryScheduled_ = false;
  // Audio written while no graph existed has aged by the outage: played now,
  // it would be heard that much late, and the clock follower would take the
  // lateness for its baseline. The rebuilt graph waits for the next write,
  // which primes against the clock again.
  resetTimingLocked();
  if (auto configured = configureGraphLocked(); configured) {
    logger_->info("Audio graph recovered after {}", reason);
  } else {
    logger_->error("Audio graph recovery attempt {} failed: {}", attempt, configured.error().description());
    scheduleRecoveryLocked(reason, false);
  }
}

void AudioPlayer::handlePlatformSleepLocked() {
  if (!running_) return;
  platformSuspended_ = true;
  ++recoveryEpoch_;
  recoveryScheduled_ = false;
  recoveryAttempt_ = 0;
  invalidateGraphLocked(true);
  logger_->info("Audio graph suspended for system sleep");
}

void AudioPlayer::handlePlatformWakeLocked() {
  if (!running_) return;
  platformSuspended_ = false;
  ++recoveryEpoch_;
  recoveryScheduled_ = false;
  recoveryAttempt_ = 0;
  invalidateGraphLocked(true);
  scheduleRecoveryLocked("system wake", true);
}

void AudioPlayer::handleEngineConfigurationChangeLocked(const std::shared_ptr<AudioEngine>& engine,
                                                        AudioPlayerGraphGeneration generation) {
  if (!running_ || platformSuspended_ || engine != audioEngine_ || !(generation == graphGeneration_)) return;
  platformSuspended_ = false;
  ++recoveryEpoch_;
  recoveryScheduled_ = false;
  recoveryAttempt_ = 0;
  invalidateGraphLocked(true);
  scheduleRecoveryLocked("audio-engine configuration change", true);
}

}  // namespace qel::media
