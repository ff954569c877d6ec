// Interleaved samples waiting to be scheduled, in a ring that overwrites its
// oldest samples when full. It counts samples, not frames.
//
// Threads: any; every operation takes the ring's lock for its whole length.
#pragma once

#include <cstdint>
#include <vector>

#include "media/audio_lock_ranks.hpp"
#include "platform/runtime/ordered_mutex.hpp"

namespace qel::media {

class AudioRingBuffer {
 public:
  // `capacity` below 1 counts as 1.
  explicit AudioRingBuffer(std::int64_t capacity);

  // Appends, overwriting the oldest samples when full.
  void write(const float* samples, std::int64_t count);
  // Copies up to `count` samples out and consumes them; returns how many.
  std::int64_t read(float* destination, std::int64_t count);
  // As read(), without consuming.
  std::int64_t peek(float* destination, std::int64_t count);
  // Consumes up to `count` samples without copying (below 0 counts as 0).
  void discard(std::int64_t count);
  std::int64_t availableSamples() const;
  // Grows the storage to `samples`, keeping what is buffered in order; never
  // shrinks.
  void ensureCapacity(std::int64_t samples);
  void clear();

  std::int64_t capacity() const;
  std::int64_t overwrittenSamples() const;

 private:
  // Copies up to `count` of the oldest samples out, consuming nothing.
  std::int64_t copyOutLocked(float* destination, std::int64_t count) const;
  mutable platform::OrderedMutex mutex_{lock_rank::kAudioRingBuffer, "audio ring buffer"};
  // Guarded by mutex_.
  std::vector<float> buffer_;
  std::int64_t readIndex_ = 0;
  std::int64_t writeIndex_ = 0;
  std::int64_t overwrittenSamples_ = 0;
  std::int64_t capacity_;
};

}  // namespace qel::media
