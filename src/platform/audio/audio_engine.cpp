#include "platform/audio/audio_engine.hpp"

#include <algorithm>
#include <cmath>

namespace qel::platform::audio {
namespace {

// Callbacks longer than this are cut into chunks the mixer was sized for.
constexpr std::int64_t kMaxCallbackFrames = 8192;

}  // namespace

std::optional<AudioDeviceInfo> findOutputDevice(AudioOutputBackend& backend, const std::string& uid) {
  if (uid.empty()) return backend.defaultOutputDevice();
  for (auto& device : backend.outputDevices()) {
    if (device.uid == uid) return device;
  }
  return std::nullopt;
}

AudioEngine::AudioEngine(AudioOutputBackend& backend, std::string deviceUid)
    : backend_(backend), deviceUid_(std::move(deviceUid)) {
  published_.store(Published{0, 0, 0, 0, 0, false});
}

AudioEngine::~AudioEngine() {
  stop();
  if (node_) node_->setWiring(std::nullopt, nullptr);
}

AudioResult AudioEngine::attach(std::shared_ptr<AudioPlayerNode> node) {
  if (!node) return std::unexpected(std::string("no node to attach"));
  if (node_ && node_ != node) return std::unexpected(std::string("the engine already holds a player node"));
  node_ = std::move(node);
  return {};
}

AudioResult AudioEngine::connect(const AudioPlayerNode& node, const AudioFormat& format) {
  if (node_.get() != &node) return std::unexpected(std::string("node is not attached to this engine"));
  if (format.channelCount < 1 || format.channelCount > kMaxAudioChannels || !(format.sampleRate >= 1)) {
    return std::unexpected(std::string("unsupported connection format"));
  }
  if (running_.load()) return std::unexpected(std::string("cannot reconnect a running engine"));
  format_ = format;
  node_->setWiring(format, &running_);
  return {};
}

void AudioEngine::setConfigurationChangeHandler(std::function<void(const std::string&)> handler) {
  handler_ = std::move(handler);
}

AudioResult AudioEngine::start() {
  if (running_.load()) return {};
  if (!node_ || !format_) return std::unexpected(std::string("no player node connected"));
  auto device = findOutputDevice(backend_, deviceUid_);
  if (!device) {
    return std::unexpected(deviceUid_.empty() ? std::string("no default output device")
                                              : "output device " + deviceUid_ + " not found");
  }
  double rate = format_->sampleRate;
  std::int64_t channels = format_->channelCount;
  if (!backend_.supportsFormat(*device, rate, channels)) {
    rate = device->defaultSampleRate;
    channels = std::clamp<std::int64_t>(std::min(channels, device->maxOutputChannels), 1, kMaxAudioChannels);
    if (!backend_.supportsFormat(*device, rate, channels))
      channels = std::min<std::int64_t>(2, device->maxOutputChannels);
  }
  if (!mixer_.prepare(*format_, rate, channels, kMaxCallbackFrames)) {
    return std::unexpected(std::string("cannot convert to the device's format"));
  }
  deviceRate_ = rate;
  deviceChannels_ = channels;
  loop_.emplace(rate);
  deviceSample_ = 0;
  latencyFiltered_ = 0;
  stallReported_ = false;
  published_.store(Published{0, 0, 0, 0, 0, false});
  lastCallbackNanos_.store(backend_.clocks().monotonicNow().time_since_epoch().count());

  auto opened = backend_.open(*device, rate, channels, *this);
  if (!opened) return std::unexpected(std::move(opened.error()));
  stream_ = std::move(*opened);
  streamLatency_ = stream_->outputLatency();
  // The node may schedule as soon as the stream can call back.
  running_.store(true, std::memory_order_release);
  if (auto started = stream_->start(); !started) {
    running_.store(false, std::memory_order_release);
    stream_.reset();
    return started;
  }
  return {};
}

void AudioEngine::stop() {
  if (!stream_) {
    running_.store(false);
    return;
  }
  running_.store(false, std::memory_order_release);
  stream_->stop();
  stream_.reset();
  // Nothing renders any more: what the last callbacks finished is handed back.
  if (node_) node_->drainCompletions();
}

std::optional<AudioEngineTiming> AudioEngine::timing() const {
  const auto p = published_.load();
  if (!p.valid) return std::nullopt;
  return AudioEngineTiming{Duration(p.latencyNanos), p.driftPpm,        deviceRate_,
                           deviceChannels_,          mixer_.converts(), p.nextDeviceSample};
}

std::optional<MonotonicClock::time_point> AudioEngine::presentationHostTime() const {
  const auto p = published_.load();
  if (!p.valid) {
    // Started, no callback yet: the first one comes about now.
    if (!running_.load(std::memory_order_acquire)) return std::nullopt;
    return backend_.clocks().monotonicNow() + streamLatency_;
  }
  return MonotonicClock::time_point(Duration(p.nextHostNanos));
}

void AudioEngine::pullNode(void* context, float* const* planes, std::int64_t frames, Duration delay) {
  auto* engine = static_cast<AudioEngine*>(context);
  engine->node_->render(planes, frames, engine->renderDacTime_ + delay);
  engine->renderDacTime_ += std::chrono::duration_cast<Duration>(
      std::chrono::duration<double>(static_cast<double>(frames) / engine->format_->sampleRate));
}

void AudioEngine::render(float* interleaved, std::int64_t frames, const AudioRenderTiming& timing) noexcept {
  lastCallbackNanos_.store(timing.callbackHostTime.time_since_epoch().count(), std::memory_order_relaxed);
  const auto offset = timing.dacOffset.value_or(streamLatency_);
  loop_->update(deviceSample_, timing.callbackHostTime + offset);
  renderDacTime_ = loop_->hostTime(deviceSample_);
  const double latency = std::chrono::duration<double>(renderDacTime_ - timing.callbackHostTime).count();
  latencyFiltered_ = latencyFiltered_ == 0 ? latency : latencyFiltered_ + (latency - latencyFiltered_) / 64;

  std::int64_t done = 0;
  while (done < frames) {
    const auto chunk = std::min(frames - done, kMaxCallbackFrames);
    renderDacTime_ = loop_->hostTime(deviceSample_ + done);
    mixer_.render(interleaved + done * deviceChannels_, chunk, node_->volume(), &AudioEngine::pullNode, this);
    done += chunk;
  }
  deviceSample_ += frames;
  published_.store(Published{deviceSample_, loop_->hostTime(deviceSample_).time_since_epoch().count(),
                             static_cast<std::int64_t>(latencyFiltered_ * 1e9), loop_->driftPpm(),
                             loop_->secondsPerFrame(), true});
}

void AudioEngine::service(MonotonicClock::time_point now) {
  if (node_) node_->drainCompletions();
  if (!running_.load(std::memory_order_acquire)) return;
  const auto last = MonotonicClock::time_point(Duration(lastCallbackNanos_.load(std::memory_order_relaxed)));
  if (now - last > kStallTimeout) {
    if (!stallReported_) {
      stallReported_ = true;
      configurationChanged("output callbacks stalled");
    }
  } else {
    stallReported_ = false;
  }
}

void AudioEngine::configurationChanged(const std::string& reason) {
  if (handler_) handler_(reason);
}

}  // namespace qel::platform::audio
