// One value published by one writer and read by any thread without a lock:
// the writer bumps a sequence counter around the write, a reader retries
// until it saw an even, unchanged counter. For small trivially copyable
// values (the render timing), written from the real-time callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace qel::platform::audio {

template <class T>
class Seqlock {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  // One writer at a time.
  void store(const T& value) {
    const auto sequence = sequence_.load(std::memory_order_relaxed);
    sequence_.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    copyIn(value);
    sequence_.store(sequence + 2, std::memory_order_release);
  }

  T load() const {
    T value;
    for (;;) {
      const auto before = sequence_.load(std::memory_order_acquire);
      if (before & 1) continue;
      copyOut(value);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (sequence_.load(std::memory_order_relaxed) == before) return value;
    }
  }

 private:
  // Word by word through relaxed atomics, so a torn read is never a data race.
  static constexpr std::size_t kWords = (sizeof(T) + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);

  void copyIn(const T& value) {
    std::uint64_t words[kWords] = {};
    std::memcpy(words, &value, sizeof(T));
    for (std::size_t i = 0; i < kWords; ++i) words_[i].store(words[i], std::memory_order_relaxed);
  }
  void copyOut(T& value) const {
    std::uint64_t words[kWords];
    for (std::size_t i = 0; i < kWords; ++i) words[i] = words_[i].load(std::memory_order_relaxed);
    std::memcpy(&value, words, sizeof(T));
  }

  std::atomic<std::uint64_t> sequence_{0};
  std::atomic<std::uint64_t> words_[kWords] = {};
};

}  // namespace qel::platform::audio
