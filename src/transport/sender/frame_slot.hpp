// A one-place mailbox between a producer (the encoder) and a consumer thread
// (the sender): it holds at most one frame, the newest, but never lets a
// delta frame displace anything. A delta frame written while a frame is
// held, or while a keyframe is awaited, is refused and puts the slot in
// keyframe-awaiting mode (a delta frame is useless once one before it was
// lost); a held delta frame is then thrown away, a held keyframe kept. Only
// a keyframe replaces a held frame, and it always does.
//
// The semaphore counts transitions from empty to full, not writes: the
// consumer blocks on it with a deadline and then calls take(), which may
// find the slot empty again (a refused write or clear() can empty it in
// between). The condition variable is broadcast whenever the slot empties,
// for producers or controllers that wait for it to drain, and signalled when
// it fills, for waitForFrame().
//
//   FrameSlot<EncodedFrameData> slot;
//   slot.write(std::move(frame), frame.isKeyframe);          // encoder thread
//   if (slot.waitForSignal(deadline)) if (auto f = slot.take()) send(f->value);   // send thread
//
// Thread note: one producer and one consumer, and anyone may call the other
// members. mutex_ guards every field but the semaphore; nothing waits while
// holding it except the condition wait.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

namespace qel::transport {

struct FrameSlotWriteResult {
  bool accepted = false;               // the frame is now in the slot
  bool overwroteExisting = false;      // it replaced a held frame
  bool protectedKeyframeDrop = false;  // refused by the keyframe protection
  std::uint64_t dropCount = 0;         // after the write
  std::uint64_t writeCount = 0;        // after the write

  friend bool operator==(const FrameSlotWriteResult&, const FrameSlotWriteResult&) = default;
};

template <class T>
class FrameSlot {
 public:
  using Clock = std::chrono::steady_clock;

  struct Taken {
    T value;
    bool isKeyframe = false;
  };

  FrameSlotWriteResult write(T frame, bool isKeyframe) {
    FrameSlotWriteResult result;
    bool filled = false;
    {
      const std::lock_guard lock(mutex_);
      if (!isKeyframe && (awaitingKeyframe_ || value_)) {
        awaitingKeyframe_ = true;
        if (value_ && !isKeyframe_) emptyLocked();
        ++dropCount_;
        return {false, false, true, dropCount_, writeCount_};
      }
      const bool held = value_.has_value();
      if (isKeyframe) awaitingKeyframe_ = false;
      value_ = std::move(frame);
      isKeyframe_ = isKeyframe;
      ++writeCount_;
      if (held) ++dropCount_;
      filled = !held;
      result = {true, held, false, dropCount_, writeCount_};
    }
    if (filled) {
      changed_.notify_all();
      semaphore_.release();
    }
    return result;
  }

  bool tryWrite(T frame, bool isKeyframe) { return write(std::move(frame), isKeyframe).accepted; }

  // Without waiting; the semaphore is not consumed.
  std::optional<Taken> take() {
    const std::lock_guard lock(mutex_);
    if (!value_) return std::nullopt;
    Taken taken{std::move(*value_), isKeyframe_};
    emptyLocked();
    return taken;
  }

  bool hasFrame() const {
    const std::lock_guard lock(mutex_);
    return value_.has_value();
  }

  // True as soon as a frame is held; false once `timeoutSeconds` passed
  // without one. A timeout that is not a finite positive number does not
  // wait at all.
  bool waitForFrame(double timeoutSeconds) {
    std::unique_lock lock(mutex_);
    if (value_) return true;
    if (!std::isfinite(timeoutSeconds) || timeoutSeconds <= 0) return false;
    const auto timeout = std::chrono::duration<double>(std::min(timeoutSeconds, 1e9));
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    return changed_.wait_until(lock, deadline, [&] { return value_.has_value(); });
  }

  // True as soon as the slot is empty (at once when it already is); false
  // once `timeoutSeconds` passed with a frame still held. A producer uses it
  // to hold back the next frame until the consumer has taken the last one. A
  // timeout that is not a finite positive number does not wait at all.
  bool waitUntilEmpty(double timeoutSeconds) {
    std::unique_lock lock(mutex_);
    if (!value_) return true;
    if (!std::isfinite(timeoutSeconds) || timeoutSeconds <= 0) return false;
    const auto timeout = std::chrono::duration<double>(std::min(timeoutSeconds, 1e9));
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    return changed_.wait_until(lock, deadline, [&] { return !value_.has_value(); });
  }

  // Waits on the semaphore until the deadline; true when signalled.
  bool waitForSignal(Clock::time_point deadline) { return semaphore_.acquireUntil(deadline); }

  // Wakes a consumer blocked in waitForSignal().
  void signal() { semaphore_.release(); }

  // Delta frames are refused from now until the next keyframe; a held delta
  // frame is thrown away.
  void beginAwaitingKeyframe() {
    const std::lock_guard lock(mutex_);
    awaitingKeyframe_ = true;
    if (value_ && !isKeyframe_) emptyLocked();
  }

  // Empties the slot; keyframe-awaiting mode and counters stay.
  void clear() {
    const std::lock_guard lock(mutex_);
    emptyLocked();
  }

  void resetCounters() {
    const std::lock_guard lock(mutex_);
    dropCount_ = 0;
    writeCount_ = 0;
  }

  std::uint64_t dropCount() const {
    const std::lock_guard lock(mutex_);
    return dropCount_;
  }
  std::uint64_t writeCount() const {
    const std::lock_guard lock(mutex_);
    return writeCount_;
  }

 private:
  void emptyLocked() {
    value_.reset();
    isKeyframe_ = false;
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // with mutex_: emptied or filled
  // Guarded by mutex_:
  std::optional<T> value_;
  bool isKeyframe_ = false;
  bool awaitingKeyframe_ = false;
  std::uint64_t dropCount_ = 0;
  std::uint64_t writeCount_ = 0;

  // A counting semaphore whose count saturates instead of overflowing (a
  // consumer that only uses waitForFrame() never takes the signals).
  class Semaphore {
   public:
    void release() {
      {
        const std::lock_guard lock(mutex_);
        if (count_ < std::numeric_limits<std::uint64_t>::max()) ++count_;
      }
      available_.notify_one();
    }
    bool acquireUntil(Clock::time_point deadline) {
      std::unique_lock lock(mutex_);
      if (!available_.wait_until(lock, deadline, [&] { return count_ > 0; })) return false;
      --count_;
      return true;
    }

   private:
    std::mutex mutex_;
    std::condition_variable available_;
    std::uint64_t count_ = 0;  // guarded by mutex_
  };
  Semaphore semaphore_;
};

}  // namespace qel::transport
