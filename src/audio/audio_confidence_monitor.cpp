#include "audio/audio_confidence_monitor.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/audio_channel_route.hpp"
#include "audio/audio_channel_router.hpp"

namespace qel::audio {
namespace {

using platform::audio::AudioFormat;
using platform::audio::AudioPcmBuffer;

int monitorClampChannels(int channels) { return std::clamp(channels, 1, AudioConfidenceMonitor::kMaxChannels); }

float monitorClamp(float value, float high) { return std::isnan(value) ? 0.0f : std::clamp(value, 0.0f, high); }

std::optional<AudioFormat> monitorOutputFormat(double sampleRate, int channelCount) {
  using platform::audio::AudioChannelLayoutDescriptor;
  using platform::audio::AudioLayoutTag;
  const auto layout = AudioChannelLayoutDescriptor::fromTag(std::min(channelCount, 2) == 1 ? AudioLayoutTag::mono
                                                                                           : AudioLayoutTag::stereo);
  if (!layout) return std::nullopt;
  return AudioFormat::standard(sampleRate, *layout);
}

// Routes the block through the channels' gain, mute and solo (non-finite
// samples and gains become 0), then folds n channels onto m speakers.
std::vector<float> monitorMix(const float* samples, std::size_t count, int n, int m,
                              std::span<const MonitorChannelState> states) {
  const std::size_t frames = count / static_cast<std::size_t>(n);
  std::vector<float> routed(count);
  const AudioChannelRoute route(states);
  if (!AudioChannelRouter::route({samples, count}, n, route, routed, n)) return {};

  std::vector<float> mix(frames * static_cast<std::size_t>(m));
  const float norm = std::sqrt(static_cast<float>(n));
  for (std::size_t i = 0; i < frames; ++i) {
    const float* r = routed.data() + i * static_cast<std::size_t>(n);
    float* out = mix.data() + i * static_cast<std::size_t>(m);
    if (m == 1) {
      float sum = 0;
      for (int k = 0; k < n; ++k) sum += r[k];
      out[0] = sum / norm;
    } else if (n == 1) {
      out[0] = out[1] = r[0];
    } else {
      float left = r[0];
      float right = r[1];
      for (int k = 2; k < n; k += 2) left += AudioConfidenceMonitor::kFoldGain * r[k];
      for (int k = 3; k < n; k += 2) right += AudioConfidenceMonitor::kFoldGain * r[k];
      out[0] = left;
      out[1] = right;
    }
  }
  return mix;
}

}  // namespace

AudioConfidenceMonitor::AudioConfidenceMonitor(platform::audio::AudioOutputBackend& backend, int channelCount,
                                               double sampleRate)
    : backend_(backend),
      channelStates_(static_cast<std::size_t>(monitorClampChannels(channelCount))),
      channelCount_(monitorClampChannels(channelCount)),
      sampleRate_(sampleRate) {}

AudioConfidenceMonitor::~AudioConfidenceMonitor() { stop(); }

std::expected<void, MonitorError> AudioConfidenceMonitor::start() {
  std::lock_guard lock(mutex_);
  return startLocked();
}

std::expected<void, MonitorError> AudioConfidenceMonitor::startLocked() {
  if (isRunning_) return {};
  // A UID that names no device leaves the system's default output in use.
  std::string deviceUid;
  if (selectedDeviceUid_ && platform::audio::findOutputDevice(backend_, *selectedDeviceUid_)) {
    deviceUid = *selectedDeviceUid_;
  }
  auto engine = std::make_unique<platform::audio::AudioEngine>(backend_, deviceUid);
  auto node = std::make_shared<platform::audio::AudioPlayerNode>();
  if (auto attached = engine->attach(node); !attached) {
    return std::unexpected(MonitorError{MonitorError::Kind::engineStartFailed, attached.error()});
  }
  const auto format = monitorOutputFormat(sampleRate_, channelCount_);
  if (!format) return std::unexpected(MonitorError{MonitorError::Kind::formatCreationFailed, {}});
  if (auto connected = engine->connect(*node, *format); !connected) {
    return std::unexpected(MonitorError{MonitorError::Kind::formatCreationFailed, connected.error()});
  }
  node->setVolume(masterVolume_);
  if (auto started = engine->start(); !started) {
    return std::unexpected(MonitorError{MonitorError::Kind::engineStartFailed, started.error()});
  }
  if (auto playing = node->play(); !playing) {
    engine->stop();
    return std::unexpected(MonitorError{MonitorError::Kind::engineStartFailed, playing.error()});
  }
  outputFormat_ = format;
  engine_ = std::move(engine);
  playerNode_ = std::move(node);
  scheduledUnconsumed_ = std::make_shared<std::atomic<int>>(0);
  isRunning_ = true;
  return {};
}

void AudioConfidenceMonitor::stop() {
  std::lock_guard lock(mutex_);
  stopLocked();
}

void AudioConfidenceMonitor::stopLocked() {
  {
    // A feed may be scheduling on the node right now: wait for it, and keep
    // the next one off the node until the engine is gone.
    std::lock_guard scheduling(scheduleMutex_);
    if (playerNode_) (void)playerNode_->stop();
    if (engine_) engine_->stop();
    engine_.reset();
    playerNode_.reset();
  }
  pendingBuffers_.clear();
  scheduledUnconsumed_.reset();
  isRunning_ = false;
}

bool AudioConfidenceMonitor::isRunning() const {
  std::lock_guard lock(mutex_);
  return isRunning_;
}

float AudioConfidenceMonitor::masterVolume() const {
  std::lock_guard lock(mutex_);
  return masterVolume_;
}

void AudioConfidenceMonitor::setMasterVolume(float volume) {
  std::lock_guard lock(mutex_);
  masterVolume_ = monitorClamp(volume, 2.0f);
  if (isRunning_ && playerNode_) playerNode_->setVolume(masterVolume_);
}

void AudioConfidenceMonitor::setSolo(bool solo, int channel) {
  std::lock_guard lock(mutex_);
  if (channel >= 0 && channel < channelCount_) channelStates_[static_cast<std::size_t>(channel)].solo = solo;
}

void AudioConfidenceMonitor::setMute(bool mute, int channel) {
  std::lock_guard lock(mutex_);
  if (channel >= 0 && channel < channelCount_) channelStates_[static_cast<std::size_t>(channel)].mute = mute;
}

void AudioConfidenceMonitor::setGain(float gain, int channel) {
  std::lock_guard lock(mutex_);
  if (channel >= 0 && channel < channelCount_) {
    channelStates_[static_cast<std::size_t>(channel)].gain = monitorClamp(gain, 4.0f);
  }
}

std::optional<MonitorChannelState> AudioConfidenceMonitor::channelState(int channel) const {
  std::lock_guard lock(mutex_);
  if (channel < 0 || channel >= channelCount_) return std::nullopt;
  return channelStates_[static_cast<std::size_t>(channel)];
}

int AudioConfidenceMonitor::channelCount() const {
  std::lock_guard lock(mutex_);
  return channelCount_;
}

double AudioConfidenceMonitor::sampleRate() const {
  std::lock_guard lock(mutex_);
  return sampleRate_;
}

std::optional<platform::audio::AudioFormat> AudioConfidenceMonitor::outputFormat() const {
  std::lock_guard lock(mutex_);
  return outputFormat_;
}

void AudioConfidenceMonitor::configure(int channelCount, double sampleRate) {
  std::lock_guard lock(mutex_);
  const bool wasRunning = isRunning_;
  if (wasRunning) stopLocked();
  channelCount_ = monitorClampChannels(channelCount);
  sampleRate_ = sampleRate;
  channelStates_.assign(static_cast<std::size_t>(channelCount_), MonitorChannelState{});
  if (wasRunning) (void)startLocked();
}

std::vector<MonitorOutputDevice> AudioConfidenceMonitor::availableOutputDevices(
    platform::audio::AudioOutputBackend& backend) {
  std::vector<MonitorOutputDevice> devices;
  for (const auto& device : backend.outputDevices()) {
    if (device.maxOutputChannels < 1 || device.name.empty() || device.uid.empty()) continue;
    devices.push_back({device.name, device.uid});
  }
  return devices;
}

void AudioConfidenceMonitor::selectOutputDevice(std::optional<std::string> uid) {
  std::lock_guard lock(mutex_);
  selectedDeviceUid_ = std::move(uid);
  if (isRunning_) {
    stopLocked();
    (void)startLocked();
  }
}

std::optional<std::string> AudioConfidenceMonitor::selectedDeviceUid() const {
  std::lock_guard lock(mutex_);
  return selectedDeviceUid_;
}

void AudioConfidenceMonitor::feed(const float* samples, std::size_t count, int n) {
  std::optional<AudioFormat> format;
  std::shared_ptr<platform::audio::AudioPlayerNode> node;
  std::vector<MonitorChannelState> states;
  {
    std::lock_guard lock(mutex_);
    if (!isRunning_ || !outputFormat_ || !playerNode_) return;
    format = outputFormat_;
    node = playerNode_;
    states = channelStates_;
  }

  const auto m = static_cast<int>(format->channelCount);
  if (n < 1 || n > kMaxChannels || m == 0 || samples == nullptr || count == 0 ||
      count % static_cast<std::size_t>(n) != 0) {
    return;
  }
  const std::size_t frames = count / static_cast<std::size_t>(n);
  const auto mix = monitorMix(samples, count, n, m, states);
  if (mix.empty()) return;

  auto buffer = std::make_unique<AudioPcmBuffer>(*format, static_cast<std::int64_t>(frames));
  buffer->setFrameLength(static_cast<std::int64_t>(frames));
  for (int j = 0; j < m; ++j) {
    float* plane = buffer->channelData(j);
    for (std::size_t i = 0; i < frames; ++i)
      plane[i] = mix[i * static_cast<std::size_t>(m) + static_cast<std::size_t>(j)];
  }

  std::vector<std::unique_ptr<AudioPcmBuffer>> taken;
  std::shared_ptr<std::atomic<int>> unconsumed;
  {
    std::lock_guard lock(mutex_);
    if (!isRunning_ || playerNode_ != node) return;  // stopped or restarted meanwhile
    const auto waiting = static_cast<std::size_t>(scheduledUnconsumed_->load()) + pendingBuffers_.size();
    if (waiting >= static_cast<std::size_t>(kMaxPendingBuffers)) {
      ++droppedBuffers_;
    } else {
      pendingBuffers_.push_back(std::move(buffer));
    }
    taken = std::move(pendingBuffers_);
    pendingBuffers_.clear();
    unconsumed = scheduledUnconsumed_;
    unconsumed->fetch_add(static_cast<int>(taken.size()));
  }

  std::size_t refused = 0;
  {
    std::lock_guard scheduling(scheduleMutex_);
    for (auto& pending : taken) {
      auto scheduled = node->schedule(std::move(pending), [unconsumed] { unconsumed->fetch_sub(1); });
      if (!scheduled) {
        unconsumed->fetch_sub(1);
        ++refused;
      }
    }
  }
  if (refused > 0) {
    std::lock_guard lock(mutex_);
    droppedBuffers_ += refused;
  }
}

void AudioConfidenceMonitor::feed(std::span<const std::uint8_t> bytes, int channelCount) {
  const std::size_t count = bytes.size() / sizeof(float);
  if (count == 0) return;
  std::vector<float> samples(count);
  std::memcpy(samples.data(), bytes.data(), count * sizeof(float));
  feed(samples.data(), count, channelCount);
}

std::uint64_t AudioConfidenceMonitor::droppedBufferCount() const {
  std::lock_guard lock(mutex_);
  return droppedBuffers_;
}

}  // namespace qel::audio
