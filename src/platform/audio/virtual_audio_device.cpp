#include "platform/audio/virtual_audio_device.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace qel::platform::audio {
namespace {

constexpr Duration kVirtualServiceInterval = std::chrono::milliseconds(100);

Duration virtualSeconds(double seconds) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

class VirtualAudioDevice::Stream final : public AudioOutputStream {
 public:
  Stream(VirtualAudioDevice& device, double rate, std::int64_t channels, AudioStreamClient& client)
      : device_(device), rate_(rate), channels_(channels), client_(client) {
    device_.streams_.push_back(this);
  }
  ~Stream() override {
    {
      std::lock_guard lock(life_->mutex);
      life_->alive = false;
    }
    stop();
    std::erase(device_.streams_, this);
  }

  AudioResult start() override {
    if (device_.refusedStarts_ > 0) {
      --device_.refusedStarts_;
      return std::unexpected(std::string("the device refused to start"));
    }
    if (!device_.present_) return std::unexpected(std::string("the device is gone"));
    running_ = true;
    stalled_ = false;
    startTime_ = device_.loop_.clocks().monotonicNow();
    period_ = 0;
    secondsPerFrame_ = 1.0 / (rate_ * (1.0 + device_.options_.driftPpm * 1e-6));
    samples_.assign(static_cast<std::size_t>(device_.options_.periodFrames * channels_), 0.0f);
    scheduleCallback();
    scheduleService();
    return {};
  }

  // Like a sound card's stop, this returns only once no callback is running
  // and none will follow: the player may then release what its callbacks use.
  void stop() override {
    std::lock_guard lock(life_->mutex);
    running_ = false;
    callbackTimer_.cancel();
    serviceTimer_.cancel();
  }

  double sampleRate() const override { return rate_; }
  std::int64_t channelCount() const override { return channels_; }
  // From a callback's start to its first frame at the DAC.
  Duration outputLatency() const override { return device_.options_.outputLatency; }

  bool running() const { return running_; }

  void fail(const std::string& reason) {
    if (!running_) return;
    stop();
    client_.configurationChanged(reason);
  }
  void setStalled(bool stalled) {
    std::lock_guard lock(life_->mutex);
    if (!running_) return;
    stalled_ = stalled;
    if (!stalled) {
      // The device's clock went on meanwhile: pick up at the next period due.
      const auto now = device_.loop_.clocks().monotonicNow();
      const double elapsed = std::chrono::duration<double>(now - startTime_).count();
      period_ = static_cast<std::int64_t>(
          std::ceil(elapsed / (secondsPerFrame_ * static_cast<double>(device_.options_.periodFrames))));
      scheduleCallback();
    } else {
      callbackTimer_.cancel();
    }
  }
  void notifyDefaultChanged() {
    if (running_) client_.configurationChanged("default output changed");
  }

 private:
  MonotonicClock::time_point periodStart(std::int64_t period) const {
    return startTime_ + virtualSeconds(static_cast<double>(period * device_.options_.periodFrames) * secondsPerFrame_);
  }

  void scheduleCallback() {
    std::uniform_real_distribution<double> late(0.0,
                                                std::chrono::duration<double>(device_.options_.callbackJitter).count());
    const auto due = periodStart(period_) + virtualSeconds(late(device_.random_));
    const auto now = device_.loop_.clocks().monotonicNow();
    callbackTimer_ = device_.loop_.after(due - now, [this, life = life_] {
      std::lock_guard lock(life->mutex);
      if (life->alive) callback();
    });
  }

  void scheduleService() {
    serviceTimer_ = device_.loop_.after(kVirtualServiceInterval, [this, life = life_] {
      std::lock_guard lock(life->mutex);
      if (!life->alive || !running_) return;
      client_.service(device_.loop_.clocks().monotonicNow());
      scheduleService();
    });
  }

  void callback() {
    if (!running_ || stalled_) return;
    const auto& options = device_.options_;
    const auto now = device_.loop_.clocks().monotonicNow();
    const auto dac = periodStart(period_) + options.outputLatency;
    const double noiseHalf = std::chrono::duration<double>(options.timestampJitter).count() / 2;
    std::uniform_real_distribution<double> noise(-noiseHalf, noiseHalf);
    const auto reported = (dac - now) + virtualSeconds(noiseHalf > 0 ? noise(device_.random_) : 0.0);
    client_.render(samples_.data(), options.periodFrames, AudioRenderTiming{now, reported});
    device_.deliver(Block{samples_.data(), options.periodFrames, channels_, dac, secondsPerFrame_});
    ++period_;
    client_.service(now);
    if (running_ && !stalled_) scheduleCallback();
  }

  VirtualAudioDevice& device_;
  const double rate_;
  const std::int64_t channels_;
  AudioStreamClient& client_;
  bool running_ = false;
  bool stalled_ = false;
  MonotonicClock::time_point startTime_{};
  std::int64_t period_ = 0;
  double secondsPerFrame_ = 0;
  std::vector<float> samples_;
  TimerHandle callbackTimer_;
  TimerHandle serviceTimer_;
  // Held while a callback runs and while the stream stops, so a stop from
  // another thread waits for a callback in flight; a timer that fires after
  // the stream is gone finds it dead. Recursive: a client may stop the
  // stream from inside its own callback.
  struct Life {
    std::recursive_mutex mutex;
    bool alive = true;
  };
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
};

VirtualAudioDevice::VirtualAudioDevice(RunLoop& loop, VirtualAudioDeviceOptions options)
    : loop_(loop), options_(std::move(options)), random_(options_.seed) {}

VirtualAudioDevice::~VirtualAudioDevice() {
  for (auto* stream : streams_) stream->stop();
}

std::string VirtualAudioDevice::uid() const { return "Virtual:" + options_.name; }

std::vector<AudioDeviceInfo> VirtualAudioDevice::outputDevices() {
  if (!present_) return {};
  return {AudioDeviceInfo{options_.name, uid(), options_.channels, options_.sampleRate}};
}

std::optional<AudioDeviceInfo> VirtualAudioDevice::defaultOutputDevice() {
  auto devices = outputDevices();
  if (devices.empty()) return std::nullopt;
  return devices.front();
}

bool VirtualAudioDevice::supportsFormat(const AudioDeviceInfo&, double sampleRate, std::int64_t channels) {
  if (options_.acceptsAnyFormat) return sampleRate >= 1 && channels >= 1;
  return std::llround(sampleRate) == std::llround(options_.sampleRate) && channels == options_.channels;
}

std::expected<std::unique_ptr<AudioOutputStream>, std::string> VirtualAudioDevice::open(const AudioDeviceInfo& device,
                                                                                        double sampleRate,
                                                                                        std::int64_t channels,
                                                                                        AudioStreamClient& client) {
  if (!present_ || device.uid != uid()) return std::unexpected(std::string("no such device"));
  if (!supportsFormat(device, sampleRate, channels)) return std::unexpected(std::string("format not supported"));
  ++streamsOpened_;
  return std::make_unique<Stream>(*this, sampleRate, channels, client);
}

int VirtualAudioDevice::runningStreams() const {
  return static_cast<int>(std::count_if(streams_.begin(), streams_.end(), [](Stream* s) { return s->running(); }));
}

void VirtualAudioDevice::failStream(const std::string& reason) {
  for (auto* stream : std::vector<Stream*>(streams_)) stream->fail(reason);
}

void VirtualAudioDevice::stall() {
  for (auto* stream : streams_) stream->setStalled(true);
}

void VirtualAudioDevice::resume() {
  for (auto* stream : streams_) stream->setStalled(false);
}

void VirtualAudioDevice::loseDevice() {
  present_ = false;
  failStream("device lost");
}

void VirtualAudioDevice::restoreDevice() { present_ = true; }

void VirtualAudioDevice::changeDefaultOutput() {
  for (auto* stream : std::vector<Stream*>(streams_)) stream->notifyDefaultChanged();
}

void VirtualAudioDevice::deliver(const Block& block) {
  if (sink_) sink_(block);
  if (!keep_) return;
  captured_.insert(captured_.end(), block.samples, block.samples + block.frames * block.channels);
  for (std::int64_t i = 0; i < block.frames; ++i) {
    capturedTimes_.push_back(block.firstDacTime + virtualSeconds(static_cast<double>(i) * block.secondsPerFrame));
  }
}

}  // namespace qel::platform::audio
