#include "capture/audio_input_source.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <numeric>

#include "capture/capture_source_defaults.hpp"
#include "platform/runtime/log.hpp"

namespace qel::capture {
namespace {

using platform::audio::AudioCaptureBuffer;
using platform::audio::AudioCaptureDevice;

constexpr std::string_view kAudioInputDomain = "AudioInputSource";
constexpr std::int64_t kMinimumScratchFrames = 8192;

core::SourceError inputError(std::int64_t code, std::string description) {
  return {std::string(kAudioInputDomain), code, std::move(description)};
}

std::int64_t channelSum(const AudioCaptureDevice& device) {
  return std::accumulate(device.streamChannelCounts.begin(), device.streamChannelCounts.end(), std::int64_t{0});
}

const AudioCaptureDevice* findByIndex(const std::vector<AudioCaptureDevice>& devices, std::uint32_t index) {
  const auto found = std::ranges::find(devices, index, &AudioCaptureDevice::index);
  return found == devices.end() ? nullptr : &*found;
}

// A device without a readable name counts as a real one.
bool nameIsVirtual(const std::string& name) { return !name.empty() && nameHasVirtualKeyword(name); }

std::int64_t sampleTimeValue(std::optional<double> sampleTime) {
  // Rounded halves away from zero; a time that fits no 64-bit count is none.
  if (!sampleTime || !std::isfinite(*sampleTime) || std::fabs(*sampleTime) >= 9.2e18) return 0;
  return std::llround(*sampleTime);
}

}  // namespace

AudioInputSource::AudioInputSource(std::uint32_t deviceID, std::string name, std::int64_t sampleRate,
                                   std::int64_t channelCount, std::shared_ptr<Backend> backend)
    : name_(std::move(name)),
      backend_(std::move(backend)),
      logger_(platform::logger(kCoreAudioSourceLogLabel)),
      deviceID_(deviceID != 0 ? deviceID : defaultInputDeviceID(*backend_)),
      requestedSampleRate_(sampleRate),
      requestedChannelCount_(channelCount) {}

AudioInputSource::~AudioInputSource() {
  running_ = false;
  if (stream_) stream_->stop();
}

std::vector<AudioInputDevice> AudioInputSource::allInputDevices(Backend& backend) {
  const auto devices = backend.devices();
  if (!devices) return {};
  std::vector<AudioInputDevice> inputs;
  for (const auto& device : *devices) {
    // A monitor is an output's sound, not an input.
    if (device.isMonitor) continue;
    const auto channels = channelSum(device);
    if (channels == 0) continue;
    inputs.push_back({device.index, device.description, device.name, channels, nameIsVirtual(device.description)});
  }
  return inputs;
}

std::vector<AudioInputDevice> AudioInputSource::inputDevices(bool includeVirtual, Backend& backend) {
  auto devices = allInputDevices(backend);
  if (!includeVirtual) std::erase_if(devices, [](const AudioInputDevice& device) { return device.isVirtualLoopback; });
  return devices;
}

std::uint32_t AudioInputSource::defaultInputDeviceID(Backend& backend) {
  const auto defaults = backend.defaults();
  const auto devices = backend.devices();
  if (!defaults || !devices) return 0;
  const auto found = std::ranges::find(*devices, defaults->defaultSourceName, &AudioCaptureDevice::name);
  if (found == devices->end()) return 0;
  const auto defaultID = found->index;
  if (defaultID == 0 || !nameIsVirtual(found->description)) return defaultID;
  for (const auto& device : allInputDevices(backend)) {
    if (device.id == 0) return 0;
    if (!device.isVirtualLoopback) return device.id;
  }
  return defaultID;
}

std::int64_t AudioInputSource::sampleRate() const {
  return deviceChannelCount_ > 0 ? deviceSampleRate_.load() : requestedSampleRate_;
}

std::int64_t AudioInputSource::channelCount() const {
  const auto channels = deviceChannelCount_.load();
  return channels > 0 ? channels : requestedChannelCount_;
}

std::expected<platform::audio::AudioStreamDescription, core::SourceError> AudioInputSource::readDeviceInputFormat() {
  const auto devices = backend_->devices();
  const int status = !devices ? devices.error().status : platform::audio::kAudioCaptureNoSuchDevice;
  const auto* device = devices ? findByIndex(*devices, deviceID_) : nullptr;
  if (!device)
    return std::unexpected(inputError(status, fmt::format("Failed to read device input stream format: {}", status)));
  auto format = device->format;
  const auto sum = channelSum(*device);
  if (format.channelsPerFrame < sum) {
    logger_->info("CoreAudio device has {} total input ch across multiple streams; using aggregate count", sum);
    format.channelsPerFrame = static_cast<std::uint32_t>(sum);
  }
  return format;
}

std::expected<void, core::SourceError> AudioInputSource::start() {
  if (running_) return {};
  // Microphone permission is not asked for here: the sound server grants
  // every local client its sources.
  auto format = readDeviceInputFormat();
  if (!format) return std::unexpected(format.error());
  const double rate = format->sampleRate;
  if (format->channelsPerFrame == 0 || !(rate >= 1) || rate > 2147483647.0) {
    return std::unexpected(inputError(5, "Input device reports no channels or an invalid sample rate"));
  }
  deviceIsInterleaved_ = format->isInterleaved();
  deviceSampleRate_ = static_cast<std::int64_t>(rate);
  deviceChannelCount_ = format->channelsPerFrame;
  deviceBitsPerChannel_ = format->bitsPerChannel;
  deviceFormatIsFloat_ = format->isFloat();

  const auto capacity = std::max(deviceSampleRate_.load(), kMinimumScratchFrames);
  const auto scratchSize = static_cast<std::uint64_t>(capacity) * format->channelsPerFrame;
  // The rate and channel count are the server's word: a buffer they size is
  // asked for without throwing, and its absence is a device that cannot be
  // captured.
  scratchBuffer_.reset(scratchSize <= SIZE_MAX / sizeof(float) ? new (std::nothrow) float[scratchSize] : nullptr);
  if (!scratchBuffer_)
    return std::unexpected(inputError(5, "Input device reports no channels or an invalid sample rate"));
  scratchFrameCapacity_ = capacity;

  logger_->info("CoreAudio device {}: {}ch @ {}Hz, {}-bit {}, {}", deviceID_, deviceChannelCount_.load(),
                deviceSampleRate_.load(), deviceBitsPerChannel_, deviceFormatIsFloat_ ? "float" : "int",
                deviceIsInterleaved_ ? "interleaved" : "planar");

  const auto devices = backend_->devices();
  const auto* device = devices ? findByIndex(*devices, deviceID_) : nullptr;
  platform::audio::AudioRecordRequest request;
  request.sourceName = device ? device->name : std::string();
  request.format = *format;
  request.streamName = name_;
  platform::audio::AudioRecordHandlers handlers;
  handlers.block = [this](const platform::audio::AudioCaptureBlock& block) {
    handleInputCycle(block.buffers, block.sampleTime);
  };
  handlers.ended = [this](const std::string& reason) { logger_->warn("Audio input stream ended: {}", reason); };
  auto stream = device ? backend_->record(std::move(request), std::move(handlers))
                       : std::unexpected(platform::audio::AudioCaptureError{platform::audio::kAudioCaptureNoSuchDevice,
                                                                            "no such device"});
  if (!stream) {
    // Nothing will read the scratch buffer: it goes at once, not at the
    // next stop.
    freeScratch();
    const auto status = stream.error().status;
    return std::unexpected(inputError(status, fmt::format("Failed to create IO proc: {}", status)));
  }
  stream_ = std::move(*stream);
  running_ = true;
  logger_->info("CoreAudio source started");
  return {};
}

void AudioInputSource::convertInto(float* destination, const std::uint8_t* source, std::size_t count) const {
  if (deviceFormatIsFloat_ && deviceBitsPerChannel_ == 32) {
    std::memcpy(destination, source, count * sizeof(float));
  } else if (!deviceFormatIsFloat_ && deviceBitsPerChannel_ == 16) {
    constexpr float scale = 1.0F / 32767.0F;
    for (std::size_t i = 0; i < count; ++i) {
      std::int16_t sample = 0;
      std::memcpy(&sample, source + i * 2, 2);
      destination[i] = static_cast<float>(sample) * scale;
    }
  } else if (!deviceFormatIsFloat_ && deviceBitsPerChannel_ == 32) {
    constexpr float scale = 1.0F / 2147483648.0F;
    for (std::size_t i = 0; i < count; ++i) {
      std::int32_t sample = 0;
      std::memcpy(&sample, source + i * 4, 4);
      destination[i] = static_cast<float>(sample) * scale;
    }
  } else {
    std::fill_n(destination, count, 0.0F);
  }
}

void AudioInputSource::handleInputCycle(std::span<const AudioCaptureBuffer> buffers, std::optional<double> sampleTime) {
  const auto channels = deviceChannelCount_.load(std::memory_order_relaxed);
  if (!running_ || !scratchBuffer_ || channels <= 0 || buffers.empty() || deviceBitsPerChannel_ < 8) return;
  const auto C = static_cast<std::size_t>(channels);
  const std::size_t B = deviceBitsPerChannel_ / 8;
  const bool single = buffers.size() == 1 && deviceIsInterleaved_;
  const auto& first = buffers.front();
  // A first buffer of no channels gives no frame count: an empty cycle.
  if (!single && first.channelCount == 0) return;
  const std::size_t F = single ? first.byteSize / (C * B) : first.byteSize / (B * first.channelCount);
  if (F == 0 || F > static_cast<std::size_t>(scratchFrameCapacity_)) return;

  const std::size_t N = C * F;
  float* scratch = scratchBuffer_.get();
  std::fill_n(scratch, N, 0.0F);
  if (single) {
    // A buffer without data leaves the cycle silent.
    if (first.data) convertInto(scratch, first.data, N);
  } else {
    std::size_t offset = 0;
    std::vector<float> row;
    for (const auto& buffer : buffers) {
      if (offset >= C) break;
      const std::size_t K = buffer.channelCount;
      if (K == 0) continue;
      if (buffer.data) {
        // Each buffer is read for the frames it holds, never past its end;
        // its channels beyond the device's count have no slot.
        const std::size_t frames = std::min(F, buffer.byteSize / (K * B));
        const std::size_t kept = std::min(K, C - offset);
        row.resize(K);
        for (std::size_t j = 0; j < frames; ++j) {
          convertInto(row.data(), buffer.data + j * K * B, K);
          for (std::size_t k = 0; k < kept; ++k) scratch[C * j + offset + k] = row[k];
        }
      }
      offset += K;
    }
  }

  core::CapturedAudioSamples samples;
  std::vector<std::uint8_t> bytes(N * sizeof(float));
  std::memcpy(bytes.data(), scratch, bytes.size());
  samples.data = core::makeSharedBytes(std::move(bytes));
  samples.sampleRate = deviceSampleRate_.load(std::memory_order_relaxed);
  samples.channelCount = channels;
  samples.timestamp = platform::MediaTime(sampleTimeValue(sampleTime), static_cast<std::int32_t>(samples.sampleRate));
  samples.format = core::AudioSampleFormat::float32;
  sampleBuffer_.push(std::move(samples));
}

std::optional<core::CapturedAudioSamples> AudioInputSource::nextSamples() {
  return sampleBuffer_.pop(std::chrono::milliseconds(100), [this] { return running_.load(); });
}

void AudioInputSource::stop() {
  if (!running_) return;
  running_ = false;
  if (stream_) stream_->stop();
  stream_.reset();
  sampleBuffer_.clear();
  freeScratch();
  logger_->info("CoreAudio source stopped");
}

void AudioInputSource::freeScratch() {
  scratchBuffer_.reset();
  scratchFrameCapacity_ = 0;
}

}  // namespace qel::capture
