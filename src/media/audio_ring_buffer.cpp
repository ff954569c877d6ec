#include "media/audio_ring_buffer.hpp"

#include <algorithm>
#include <mutex>

namespace qel::media {

AudioRingBuffer::AudioRingBuffer(std::int64_t capacity)
    : buffer_(static_cast<std::size_t>(std::max<std::int64_t>(capacity, 1))),
      capacity_(std::max<std::int64_t>(capacity, 1)) {}

void AudioRingBuffer::write(const float* samples, std::int64_t count) {
  if (count <= 0) return;
  std::lock_guard lock(mutex_);
  const auto available = writeIndex_ - readIndex_;
  overwrittenSamples_ += std::max<std::int64_t>(available + count - capacity_, 0);
  // Only the last `capacity_` samples of a long write can survive it.
  if (count > capacity_) {
    writeIndex_ += count - capacity_;
    samples += count - capacity_;
    count = capacity_;
  }
  std::int64_t done = 0;
  while (done < count) {
    const auto position = writeIndex_ % capacity_;
    const auto run = std::min(count - done, capacity_ - position);
    std::copy_n(samples + done, run, buffer_.begin() + position);
    writeIndex_ += run;
    done += run;
  }
  if (writeIndex_ - readIndex_ > capacity_) readIndex_ = writeIndex_ - capacity_;
}

std::int64_t AudioRingBuffer::peek(float* destination, std::int64_t count) {
  std::lock_guard lock(mutex_);
  return copyOutLocked(destination, count);
}

std::int64_t AudioRingBuffer::read(float* destination, std::int64_t count) {
  std::lock_guard lock(mutex_);
  const auto n = copyOutLocked(destination, count);
  readIndex_ += n;
  return n;
}

std::int64_t AudioRingBuffer::copyOutLocked(float* destination, std::int64_t count) const {
  const auto n = std::clamp<std::int64_t>(count, 0, writeIndex_ - readIndex_);
  std::int64_t done = 0;
  while (done < n) {
    const auto position = (readIndex_ + done) % capacity_;
    const auto run = std::min(n - done, capacity_ - position);
    std::copy_n(buffer_.begin() + position, run, destination + done);
    done += run;
  }
  return n;
}

void AudioRingBuffer::discard(std::int64_t count) {
  std::lock_guard lock(mutex_);
  readIndex_ += std::clamp<std::int64_t>(count, 0, writeIndex_ - readIndex_);
}

std::int64_t AudioRingBuffer::availableSamples() const {
  std::lock_guard lock(mutex_);
  return writeIndex_ - readIndex_;
}

void AudioRingBuffer::ensureCapacity(std::int64_t samples) {
  std::lock_guard lock(mutex_);
  if (capacity_ >= samples) return;
  std::vector<float> grown(static_cast<std::size_t>(samples), 0.0f);
  const auto available = writeIndex_ - readIndex_;
  for (std::int64_t i = 0; i < available; ++i) grown[i] = buffer_[(readIndex_ + i) % capacity_];
  buffer_ = std::move(grown);
  readIndex_ = 0;
  writeIndex_ = available;
  capacity_ = samples;
}

void AudioRingBuffer::clear() {
  std::lock_guard lock(mutex_);
  readIndex_ = 0;
  writeIndex_ = 0;
}

std::int64_t AudioRingBuffer::capacity() const {
  std::lock_guard lock(mutex_);
  return capacity_;
}

std::int64_t AudioRingBuffer::overwrittenSamples() const {
  std::lock_guard lock(mutex_);
  return overwrittenSamples_;
}

}  // namespace qel::media
