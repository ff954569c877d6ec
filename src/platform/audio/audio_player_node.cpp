#include "platform/audio/audio_player_node.hpp"

#include <algorithm>
#include <cstring>

namespace qel::platform::audio {

AudioPlayerNode::AudioPlayerNode() { snapshot_.store(RenderSnapshot{0, -1, 0, false}); }

AudioPlayerNode::~AudioPlayerNode() {
  // The engine has stopped rendering by now: everything still held is ours.
  delete current_;
  while (auto entry = scheduled_.pop()) delete *entry;
  while (auto entry = retired_.pop()) delete *entry;
}

void AudioPlayerNode::setWiring(std::optional<AudioFormat> format, const std::atomic<bool>* engineRunning) {
  format_ = std::move(format);
  engineRunning_ = engineRunning;
}

AudioResult AudioPlayerNode::schedule(std::unique_ptr<AudioPcmBuffer> buffer, Completion consumed) {
  if (!format_ || !engineRunning_ || !engineRunning_->load(std::memory_order_acquire)) {
    return std::unexpected(std::string("player node is not connected to a running engine"));
  }
  if (!buffer || buffer->format().channelCount != format_->channelCount ||
      buffer->format().sampleRate != format_->sampleRate) {
    return std::unexpected(std::string("buffer format does not match the player node's format"));
  }
  auto* entry = new Entry{std::move(buffer), std::move(consumed), generation_.load(std::memory_order_relaxed), false};
  if (!scheduled_.push(entry)) {
    delete entry;
    return std::unexpected(std::string("player node queue is full"));
  }
  return {};
}

AudioResult AudioPlayerNode::play() {
  if (!format_ || !engineRunning_ || !engineRunning_->load(std::memory_order_acquire)) {
    return std::unexpected(std::string("player started when engine not running"));
  }
  if (!playing_.load(std::memory_order_relaxed)) {
    playEpoch_.fetch_add(1, std::memory_order_relaxed);
    playing_.store(true, std::memory_order_release);
  }
  return {};
}

AudioResult AudioPlayerNode::stop() {
  playing_.store(false, std::memory_order_release);
  generation_.fetch_add(1, std::memory_order_release);
  return {};
}

std::optional<AudioTime> AudioPlayerNode::lastRenderTime() const {
  const auto snapshot = snapshot_.load();
  if (!snapshot.valid) return std::nullopt;
  return AudioTime{snapshot.nodeSampleTime, MonotonicClock::time_point(Duration(snapshot.hostNanos)), true, true};
}

std::optional<AudioTime> AudioPlayerNode::playerTimeForNodeTime(const AudioTime& nodeTime) const {
  if (!playing_.load(std::memory_order_acquire)) return std::nullopt;
  const auto snapshot = snapshot_.load();
  if (!snapshot.valid || snapshot.playerStart < 0 || !nodeTime.sampleTimeValid) return std::nullopt;
  return AudioTime{nodeTime.sampleTime - snapshot.playerStart, nodeTime.hostTime, true, nodeTime.hostTimeValid};
}

void AudioPlayerNode::retire(Entry* entry, bool flushed) noexcept {
  entry->flushed = flushed;
  // Sized so that it never fills: every entry passes through once, and the it after each render.
  // notifier drains it after each render. Were it ever full, the entry is
  // leaked rather than freed on this thread.
  (void)retired_.push(entry);
}

void AudioPlayerNode::render(float* const* planes, std::int64_t frames, MonotonicClock::time_point hostTime) noexcept {
  const auto channels = format_ ? format_->channelCount : 0;
  const auto generation = generation_.load(std::memory_order_acquire);
  if (generation != seenGeneration_) {
    seenGeneration_ = generation;
    if (current_) retire(std::exchange(current_, nullptr), true);
    playerStart_ = -1;
  }
  const bool playing = playing_.load(std::memory_order_acquire);
  const auto playEpoch = playEpoch_.load(std::memory_order_relaxed);
  if (playing && (playEpoch != seenPlayEpoch_ || playerStart_ < 0)) {
    seenPlayEpoch_ = playEpoch;
    playerStart_ = nodeSample_;
  }
  if (!playing) playerStart_ = -1;
  snapshot_.store(RenderSnapshot{nodeSample_, playerStart_, hostTime.time_since_epoch().count(), true});

  std::int64_t filled = 0;
  while (playing && filled < frames) {
    if (!current_) {
      auto next = scheduled_.pop();
      if (!next) break;
      if ((*next)->generation != generation) {
        retire(*next, true);
        continue;
      }
      current_ = *next;
      offset_ = 0;
    }
    const auto available = current_->buffer->frameLength() - offset_;
    const auto count = std::min(available, frames - filled);
    for (std::int64_t c = 0; c < channels; ++c) {
      std::memcpy(planes[c] + filled, current_->buffer->channelData(c) + offset_,
                  static_cast<std::size_t>(count) * sizeof(float));
    }
    filled += count;
    offset_ += count;
    if (offset_ >= current_->buffer->frameLength()) retire(std::exchange(current_, nullptr), false);
  }
  for (std::int64_t c = 0; c < channels; ++c) {
    std::fill(planes[c] + filled, planes[c] + frames, 0.0f);
  }
  // Buffers scheduled while stopped are flushed when their generation is
  // gone; a stopped node still drops them here so they do not pile up.
  if (!playing) {
    while (auto* front = scheduled_.front()) {
      if ((*front)->generation == generation) break;
      retire(*scheduled_.pop(), true);
    }
  }
  nodeSample_ += frames;
}

void AudioPlayerNode::drainCompletions() {
  while (auto entry = retired_.pop()) {
    std::unique_ptr<Entry> owned(*entry);
    if (!owned->flushed && owned->completion) owned->completion();
  }
}

}  // namespace qel::platform::audio
