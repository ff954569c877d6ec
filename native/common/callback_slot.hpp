// One registered C callback of a native library handle, called without any
// lock held, and clearable with a guarantee: once clear() returns (outside a
// callback) no call is running and none starts until set() again.
//
//   CallbackSlot<void (*)(void*, std::uint8_t, const char*)> slot;
//   slot.set(fn, context);
//   slot.invoke(state, text.c_str());   // fn(context, state, text)
//   slot.clear();
//
// clear() waits for calls in flight, except on a thread that is itself
// inside a callback of this library (any slot, any handle): there it only
// detaches, since waiting would mean waiting for itself. The per-thread
// depth that tells the two apart is shared library-wide (callbackDepth()).
//
// Threads: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace qel::native {

// How many callbacks of this library are running on the calling thread.
std::uint64_t& callbackDepth();

// Counts the calling thread into a callback for its lifetime.
class CallbackDepthScope {
 public:
  CallbackDepthScope() { ++callbackDepth(); }
  ~CallbackDepthScope() {
    auto& depth = callbackDepth();
    if (depth > 0) --depth;
  }
  CallbackDepthScope(const CallbackDepthScope&) = delete;
  CallbackDepthScope& operator=(const CallbackDepthScope&) = delete;
};

template <class Fn>
class CallbackSlot {
 public:
  // A null `fn` means no calls. Clears the detached state.
  void set(Fn fn, void* context) {
    const std::lock_guard lock(mutex_);
    fn_ = fn;
    context_ = context;
    detached_ = false;
  }

  // Calls fn(context, args...) unless the slot is empty or detached; true
  // when it was called. The arguments must stay valid for the call only.
  template <class... Args>
  bool invoke(Args&&... args) {
    Fn fn = nullptr;
    void* context = nullptr;
    {
      const std::lock_guard lock(mutex_);
      if (detached_ || fn_ == nullptr) return false;
      fn = fn_;
      context = context_;
      ++inFlight_;
    }
    {
      const CallbackDepthScope inside;
      fn(context, std::forward<Args>(args)...);
    }
    // Woken under the lock: a clear() that sees the count reach zero may
    // go on to destroy this slot, so nothing may touch it after the unlock.
    const std::lock_guard lock(mutex_);
    if (inFlight_ <= 1) idle_.notify_all();
    if (inFlight_ > 0) --inFlight_;
    return true;
  }

  // Detaches the callback; waits for running calls unless this thread is
  // inside a callback.
  void clear() {
    const bool insideCallback = callbackDepth() > 0;
    std::unique_lock lock(mutex_);
    fn_ = nullptr;
    context_ = nullptr;
    detached_ = true;
    if (!insideCallback) idle_.wait(lock, [this] { return inFlight_ == 0; });
  }

  bool isSet() const {
    const std::lock_guard lock(mutex_);
    return !detached_ && fn_ != nullptr;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;  // used with mutex_: inFlight_ reached 0
  // Guarded by mutex_.
  Fn fn_ = nullptr;
  void* context_ = nullptr;
  std::uint64_t inFlight_ = 0;
  bool detached_ = false;
};

}  // namespace qel::native
