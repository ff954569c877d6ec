#include "capture/system_audio_source.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "capture/capture_source_defaults.hpp"
#include "platform/runtime/log.hpp"

namespace qel::capture {
namespace {

constexpr std::string_view kSystemAudioDomain = "SystemAudioSource";
// The server's default output: the monitor of whatever sink is the default.
constexpr std::string_view kDefaultMonitor = "@DEFAULT_MONITOR@";

core::SourceError serverError(const platform::audio::AudioCaptureError& error) {
  return {"PulseAudio", error.status, error.message};
}

struct Bytes {
  std::vector<std::uint8_t> data;
  std::size_t firstSegmentLength = 0;
  bool complete = true;
};

// The block's bytes, its buffers one after the other (the first buffer is
// the first contiguous segment).
Bytes gather(std::span<const platform::audio::AudioCaptureBuffer> buffers) {
  Bytes bytes;
  std::size_t total = 0;
  for (const auto& buffer : buffers) total += buffer.byteSize;
  bytes.data.reserve(total);
  if (!buffers.empty()) bytes.firstSegmentLength = buffers.front().byteSize;
  for (const auto& buffer : buffers) {
    if (buffer.byteSize == 0) continue;
    if (!buffer.data) {
      bytes.complete = false;
      return bytes;
    }
    bytes.data.insert(bytes.data.end(), buffer.data, buffer.data + buffer.byteSize);
  }
  return bytes;
}

// The block's first frame at the block's rate; invalid when the backend
// does not know it, or it fits no media time.
platform::MediaTime blockTime(std::optional<double> sampleTime, std::int64_t rate) {
  if (!sampleTime || !std::isfinite(*sampleTime) || std::fabs(*sampleTime) >= 9.2e18) return {};
  if (rate < 1 || rate > std::numeric_limits<std::int32_t>::max()) return {};
  return {std::llround(*sampleTime), static_cast<std::int32_t>(rate)};
}

}  // namespace

SystemAudioSource::SystemAudioSource(std::int64_t sampleRate, std::int64_t channelCount,
                                     std::shared_ptr<platform::audio::AudioCaptureBackend> backend)
    : backend_(std::move(backend)),
      logger_(platform::logger(kSystemAudioSourceLogLabel)),
      captureFormat_{channelCount, sampleRate} {}

SystemAudioSource::~SystemAudioSource() {
  running_ = false;
  if (stream_) stream_->stop();
}

std::string SystemAudioSource::name() const { return std::string(kSystemAudioSourceName); }

std::int64_t SystemAudioSource::sampleRate() const {
  std::lock_guard guard(bufferLock_);
  return captureFormat_.sampleRate;
}

std::int64_t SystemAudioSource::channelCount() const {
  std::lock_guard guard(bufferLock_);
  return captureFormat_.channelCount;
}

std::expected<void, core::SourceError> SystemAudioSource::start() {
  if (running_) return {};
  const auto defaults = backend_->defaults();
  if (!defaults) return std::unexpected(serverError(defaults.error()));
  if (defaults->defaultSinkName.empty()) {
    return std::unexpected(
        core::SourceError{std::string(kSystemAudioDomain), 1, "No audio output available to capture"});
  }
  CaptureFormat format;
  {
    std::lock_guard guard(bufferLock_);
    format = captureFormat_;
  }
  platform::audio::AudioRecordRequest request;
  request.sourceName = kDefaultMonitor;
  request.streamName = "system audio";
  request.format.sampleRate = static_cast<double>(format.sampleRate);
  request.format.channelsPerFrame =
      static_cast<std::uint32_t>(std::clamp<std::int64_t>(format.channelCount, 0, 0xFFFF'FFFF));
  request.format.formatFlags = platform::audio::kAudioFormatFlagIsFloat;
  request.format.bitsPerChannel = 32;

  platform::audio::AudioRecordHandlers handlers;
  handlers.block = [this](const platform::audio::AudioCaptureBlock& block) { handleAudioSampleBuffer(block); };
  // Nobody is told: like a platform stream without a delegate, the source
  // stays running and hands out nothing until it is stopped.
  handlers.ended = [this](const std::string& reason) { logger_->warn("System audio stream ended: {}", reason); };
  auto stream = backend_->record(std::move(request), std::move(handlers));
  if (!stream) return std::unexpected(serverError(stream.error()));
  stream_ = std::move(*stream);
  running_ = true;
  // Unlike the platform's own capture, a monitor cannot leave out this
  // process's sound.
  logger_->info("System audio capture includes this application's own output");
  logger_->info("System audio capture started");
  return {};
}

void SystemAudioSource::handleAudioSampleBuffer(const platform::audio::AudioCaptureBlock& block) {
  if (!running_ || !block.description) return;
  const auto& description = *block.description;
  CaptureFormat configured;
  {
    std::lock_guard guard(bufferLock_);
    configured = captureFormat_;
  }
  // Rates below 1 Hz, and rates past what a media time's scale holds, are
  // no rates: the configured one stands.
  const double reportedRate = description.sampleRate;
  const std::int64_t rate = reportedRate >= 1 && reportedRate <= std::numeric_limits<std::int32_t>::max()
                                ? static_cast<std::int64_t>(reportedRate)
                                : configured.sampleRate;
  const std::int64_t channels =
      description.channelsPerFrame != 0 ? description.channelsPerFrame : configured.channelCount;

  if (!description.isFloat() || description.bitsPerChannel != 32) {
    logger_->warn("SCStream delivered non-Float32 audio (flags={}, bits={}); dropping frame", description.formatFlags,
                  description.bitsPerChannel);
    return;
  }
  // A block of no channels has nowhere to put its samples.
  if (channels < 1) return;

  const auto bytes = gather(block.buffers);
  if (bytes.data.empty() && bytes.complete) return;
  if (!bytes.complete) {
    // A buffer that announces bytes it does not carry: the copy the platform
    // would refuse.
    logger_->warn("CMBlockBufferCopyDataBytes failed: {}", -1);
    return;
  }
  const std::size_t totalLength = bytes.data.size();
  const std::size_t inputFloats = totalLength / 4;
  std::int64_t frames = block.sampleCount > 0
                            ? block.sampleCount
                            : static_cast<std::int64_t>(totalLength / (4 * static_cast<std::size_t>(channels)));
  if (frames < 1) return;
  // Every frame holds at least one of the block's floats: a sample count
  // beyond that is not this block's, and sizing the output by it would
  // allocate on an unchecked number.
  if (static_cast<std::uint64_t>(frames) > inputFloats ||
      static_cast<std::uint64_t>(frames) > std::numeric_limits<std::size_t>::max() / 4 / channels) {
    return;
  }

  const bool planar = !description.isInterleaved();
  if (!loggedFirstFrame_) {
    loggedFirstFrame_ = true;
    logger_->info(
        "SCStream audio ASBD: {}ch @ {}Hz, {} Float32, flags=0x{:x}, numSamples={}, totalLen={}, firstSegLen={}, "
        "contiguous={}",
        channels, rate, planar ? "non-interleaved (planar)" : "interleaved", description.formatFlags, block.sampleCount,
        totalLength, bytes.firstSegmentLength, bytes.firstSegmentLength == totalLength ? "true" : "false");
  }

  const auto channelCount = static_cast<std::size_t>(channels);
  const auto frameCount = static_cast<std::size_t>(frames);
  std::vector<float> input(inputFloats);
  std::memcpy(input.data(), bytes.data.data(), inputFloats * 4);
  std::vector<float> output(channelCount * frameCount, 0.0F);
  if (planar && channelCount >= 2) {
    for (std::size_t c = 0; c < channelCount; ++c) {
      if (input.size() < (c + 1) * frameCount) break;
      for (std::size_t k = 0; k < frameCount; ++k) output[k * channelCount + c] = input[c * frameCount + k];
    }
  } else {
    std::copy_n(input.begin(), std::min(input.size(), output.size()), output.begin());
  }

  core::CapturedAudioSamples samples;
  std::vector<std::uint8_t> outputBytes(output.size() * 4);
  std::memcpy(outputBytes.data(), output.data(), outputBytes.size());
  samples.data = core::makeSharedBytes(std::move(outputBytes));
  samples.sampleRate = rate;
  samples.channelCount = channels;
  samples.timestamp = blockTime(block.sampleTime, rate);
  samples.format = core::AudioSampleFormat::float32;
  samples.formatDescription = platform::AudioFormatDescription{
      .sampleRate = description.sampleRate,
      .channelCount = description.channelsPerFrame,
      .bitsPerChannel = description.bitsPerChannel,
      .isFloat = true,
      .isInterleaved = !planar,
  };

  {
    std::lock_guard guard(bufferLock_);
    captureFormat_ = {channels, rate};
  }
  sampleBuffer_.push(std::move(samples));
}

std::optional<core::CapturedAudioSamples> SystemAudioSource::nextSamples() {
  return sampleBuffer_.pop(std::chrono::milliseconds(100), [this] { return running_.load(); });
}

void SystemAudioSource::stop() {
  running_ = false;
  if (stream_) stream_->stop();
  stream_.reset();
  sampleBuffer_.clear();
  logger_->info("System audio capture stopped");
}

}  // namespace qel::capture
