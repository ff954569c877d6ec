// A scripted audio side of a file reader, the buffers it hands out, and
// access to the file source's run fields that a reader would set, so the
// audio path is tested without decoding a file.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "capture/file/file_audio_pacer.hpp"
#include "capture/file/file_playback_source.hpp"

namespace qel::capture {

// What a run's reader does to the source's audio fields.
struct FilePlaybackSourceTesting {
  static void publishAudioOutput(FilePlaybackSource& source, std::shared_ptr<FileAudioOutput> output) {
    const std::lock_guard lock(source.readerLock_);
    source.publishAudioOutputLocked(std::move(output));
  }
  // A new run, as a seek or pause makes one: the old generation goes stale.
  static void endRun(FilePlaybackSource& source) {
    const std::lock_guard lock(source.readerLock_);
    source.releaseAudioOutputLocked();
    ++source.readerGeneration_;
  }
  // What the first picture of a rebased run in streaming mode leaves: the
  // floor at its file time and the file-to-broadcast offset.
  static void rebase(FilePlaybackSource& source, platform::MediaTime floor, platform::MediaTime offset) {
    const std::lock_guard lock(source.readerLock_);
    source.audioFloor_ = floor;
    source.broadcastTimeOffset_ = offset;
  }
};

namespace file_audio_feed {

// `frames` interleaved frames whose samples count up from `firstValue`, one
// per sample, so a split shows where it fell.
inline FileAudioBuffer countingBuffer(platform::MediaTime start, std::int64_t frames, double rate = 48000,
                                      std::uint32_t channels = 2, float firstValue = 0) {
  std::vector<float> samples(static_cast<std::size_t>(frames) * channels);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = firstValue + static_cast<float>(i);
  std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
  if (!bytes.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  platform::AudioFormatDescription format;
  format.sampleRate = rate;
  format.channelCount = channels;
  format.bitsPerChannel = 32;
  format.isFloat = true;
  return {start, core::makeSharedBytes(std::move(bytes)), format};
}

inline std::vector<float> floatsOf(std::span<const std::uint8_t> bytes) {
  std::vector<float> out(bytes.size() / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

inline platform::MediaTime seconds(double value) { return platform::MediaTime::fromSeconds(value, 1'000'000'000); }

class ScriptedAudioOutput final : public FileAudioOutput {
 public:
  explicit ScriptedAudioOutput(std::vector<FileAudioBuffer> buffers) : buffers_(buffers.begin(), buffers.end()) {}

  std::optional<FileAudioBuffer> copyNextSampleBuffer() override {
    const std::lock_guard lock(lock_);
    ++reads_;
    if (buffers_.empty()) return std::nullopt;
    auto buffer = std::move(buffers_.front());
    buffers_.pop_front();
    return buffer;
  }

  std::size_t reads() const {
    const std::lock_guard lock(lock_);
    return reads_;
  }
  std::size_t left() const {
    const std::lock_guard lock(lock_);
    return buffers_.size();
  }

 private:
  mutable std::mutex lock_;
  std::deque<FileAudioBuffer> buffers_;
  std::size_t reads_ = 0;
};

}  // namespace file_audio_feed
}  // namespace qel::capture
