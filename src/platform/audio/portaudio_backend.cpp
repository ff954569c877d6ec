#include "platform/audio/portaudio_backend.hpp"

#include <portaudio.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <semaphore>
#include <thread>

#include "platform/audio/audio_library_messages.hpp"
#include "platform/audio/default_output_watch.hpp"

namespace qel::platform::audio {
namespace {

constexpr auto kPortAudioServiceInterval = std::chrono::milliseconds(100);

std::string portAudioUid(const PaDeviceInfo& info) {
  const PaHostApiInfo* api = Pa_GetHostApiInfo(info.hostApi);
  return std::string(api && api->name ? api->name : "unknown") + ":" + (info.name ? info.name : "");
}

AudioDeviceInfo portAudioDevice(const PaDeviceInfo& info) {
  return AudioDeviceInfo{info.name ? info.name : "", portAudioUid(info), info.maxOutputChannels,
                         info.defaultSampleRate};
}

std::optional<PaDeviceIndex> portAudioIndex(const std::string& uid) {
  const auto count = Pa_GetDeviceCount();
  for (PaDeviceIndex i = 0; i < count; ++i) {
    const auto* info = Pa_GetDeviceInfo(i);
    if (info && info->maxOutputChannels > 0 && portAudioUid(*info) == uid) return i;
  }
  return std::nullopt;
}

PaStreamParameters portAudioParameters(PaDeviceIndex index, std::int64_t channels) {
  PaStreamParameters parameters{};
  parameters.device = index;
  parameters.channelCount = static_cast<int>(channels);
  parameters.sampleFormat = paFloat32;
  const auto* info = Pa_GetDeviceInfo(index);
  parameters.suggestedLatency = info ? info->defaultLowOutputLatency : 0.02;
  return parameters;
}

}  // namespace

// Open streams, told when the default output changes.
struct PortAudioBackend::Shared {
  std::mutex mutex;
  // Guarded by mutex.
  std::vector<Stream*> streams;
  std::unique_ptr<DefaultOutputWatch> watch;
};

class PortAudioBackend::Stream final : public AudioOutputStream {
 public:
  Stream(std::shared_ptr<Shared> shared, const Clocks& clocks, AudioStreamClient& client, double rate,
         std::int64_t channels)
      : shared_(std::move(shared)), clocks_(clocks), client_(client), rate_(rate), channels_(channels) {
    std::lock_guard lock(shared_->mutex);
    shared_->streams.push_back(this);
  }
  ~Stream() override {
    stop();
    {
      std::lock_guard lock(shared_->mutex);
      std::erase(shared_->streams, this);
    }
    if (stream_) Pa_CloseStream(stream_);
  }

  PaError openOn(PaDeviceIndex index) {
    const auto parameters = portAudioParameters(index, channels_);
    const PaError error = Pa_OpenStream(&stream_, nullptr, &parameters, rate_, paFramesPerBufferUnspecified, paClipOff,
                                        &Stream::callback, this);
    if (error != paNoError) {
      stream_ = nullptr;
      return error;
    }
    Pa_SetStreamFinishedCallback(stream_, &Stream::finished);
    return paNoError;
  }

  AudioResult start() override {
    stopping_.store(false);
    failed_.store(false);
    notifier_ = std::thread([this] { notifierLoop(); });
    const PaError error = Pa_StartStream(stream_);
    if (error != paNoError) {
      stop();
      return std::unexpected(std::string(Pa_GetErrorText(error)));
    }
    return {};
  }

  void stop() override {
    stopping_.store(true);
    if (stream_ && Pa_IsStreamActive(stream_) == 1) Pa_StopStream(stream_);
    wake_.release();
    if (notifier_.joinable()) notifier_.join();
  }

  double sampleRate() const override { return rate_; }
  std::int64_t channelCount() const override { return channels_; }
  Duration outputLatency() const override {
    const auto* info = stream_ ? Pa_GetStreamInfo(stream_) : nullptr;
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(info ? info->outputLatency : 0.0));
  }

  void defaultOutputChanged() {
    defaultChanged_.store(true);
    wake_.release();
  }

 private:
  static int callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                      PaStreamCallbackFlags, void* data) {
    auto* self = static_cast<Stream*>(data);
    AudioRenderTiming timing{self->clocks_.monotonicNow(), std::nullopt};
    // PortAudio's clock need not be ours: only the distance between its two
    // readings is used, added to our own reading above.
    if (time && time->outputBufferDacTime > 0 && time->currentTime > 0) {
      const double offset = time->outputBufferDacTime - time->currentTime;
      if (offset > 0 && offset < 2.0) {
        timing.dacOffset = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(offset));
      }
    }
    self->client_.render(static_cast<float*>(output), static_cast<std::int64_t>(frames), timing);
    self->wake_.release();
    return paContinue;
  }

  static void finished(void* data) {
    auto* self = static_cast<Stream*>(data);
    if (!self->stopping_.load()) self->failed_.store(true);
    self->wake_.release();
  }

  void notifierLoop() {
    while (!stopping_.load()) {
      (void)wake_.try_acquire_for(kPortAudioServiceInterval);
      if (stopping_.load()) break;
      if (failed_.exchange(false)) client_.configurationChanged("stream error");
      if (defaultChanged_.exchange(false)) client_.configurationChanged("default output changed");
      client_.service(clocks_.monotonicNow());
    }
  }

  std::shared_ptr<Shared> shared_;
  const Clocks& clocks_;
  AudioStreamClient& client_;
  const double rate_;
  const std::int64_t channels_;
  PaStream* stream_ = nullptr;
  std::thread notifier_;
  std::counting_semaphore<> wake_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> defaultChanged_{false};
};

std::expected<std::unique_ptr<PortAudioBackend>, std::string> PortAudioBackend::create(const Clocks& clocks) {
  // Pa_Initialize scans the devices: what ALSA and JACK say about each goes
  // to our log, not onto the terminal.
  routeAudioLibraryMessagesToLog();
  const PaError error = Pa_Initialize();
  if (error != paNoError) return std::unexpected(std::string(Pa_GetErrorText(error)));
  return std::unique_ptr<PortAudioBackend>(new PortAudioBackend(clocks));
}

PortAudioBackend::PortAudioBackend(const Clocks& clocks) : clocks_(clocks), shared_(std::make_shared<Shared>()) {
  std::weak_ptr<Shared> weak = shared_;
  shared_->watch = std::make_unique<DefaultOutputWatch>([weak] {
    if (auto shared = weak.lock()) {
      std::lock_guard lock(shared->mutex);
      for (auto* stream : shared->streams) stream->defaultOutputChanged();
    }
  });
}

PortAudioBackend::~PortAudioBackend() {
  shared_->watch.reset();
  Pa_Terminate();
}

bool PortAudioBackend::watchesDefaultOutput() const { return shared_->watch && shared_->watch->started(); }

std::vector<AudioDeviceInfo> PortAudioBackend::outputDevices() {
  std::vector<AudioDeviceInfo> devices;
  const auto count = Pa_GetDeviceCount();
  for (PaDeviceIndex i = 0; i < count; ++i) {
    const auto* info = Pa_GetDeviceInfo(i);
    if (info && info->maxOutputChannels > 0) devices.push_back(portAudioDevice(*info));
  }
  return devices;
}

std::optional<AudioDeviceInfo> PortAudioBackend::defaultOutputDevice() {
  const auto index = Pa_GetDefaultOutputDevice();
  if (index == paNoDevice) return std::nullopt;
  const auto* info = Pa_GetDeviceInfo(index);
  if (!info || info->maxOutputChannels < 1) return std::nullopt;
  return portAudioDevice(*info);
}

bool PortAudioBackend::supportsFormat(const AudioDeviceInfo& device, double sampleRate, std::int64_t channels) {
  const auto index = portAudioIndex(device.uid);
  if (!index || channels < 1 || channels > device.maxOutputChannels) return false;
  const auto parameters = portAudioParameters(*index, channels);
  return Pa_IsFormatSupported(nullptr, &parameters, sampleRate) == paFormatIsSupported;
}

std::expected<std::unique_ptr<AudioOutputStream>, std::string> PortAudioBackend::open(const AudioDeviceInfo& device,
                                                                                      double sampleRate,
                                                                                      std::int64_t channels,
                                                                                      AudioStreamClient& client) {
  const auto index = portAudioIndex(device.uid);
  if (!index) return std::unexpected("output device " + device.uid + " not found");
  auto stream = std::make_unique<Stream>(shared_, clocks_, client, sampleRate, channels);
  if (const PaError error = stream->openOn(*index); error != paNoError) {
    return std::unexpected(std::string(Pa_GetErrorText(error)));
  }
  return stream;
}

}  // namespace qel::platform::audio
