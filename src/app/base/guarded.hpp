// A value reachable only while its lock is held.
//
//   Guarded<VideoState> video{lock_rank::kVideoState, "video state"};
//   video.with([](VideoState& state) { ++state.pipelineGeneration; });
//   auto locked = video.lock();   // holds the lock until `locked` ends
//   locked->pipelineGeneration;
//
// The lock is a platform::OrderedMutex, so debug builds abort when a thread
// takes it against the rank table (app_lock_ranks.hpp). Not re-entrant.
//
// Threads: any; the value is touched only under the lock.
#pragma once

#include <mutex>
#include <type_traits>
#include <utility>

#include "platform/runtime/ordered_mutex.hpp"

namespace qel::app {

template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(int rank, const char* name, Args&&... args)
      : mutex_(rank, name), value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Locked {
   public:
    explicit Locked(Guarded& owner) : lock_(owner.mutex_), value_(&owner.value_) {}
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }

   private:
    std::unique_lock<platform::OrderedMutex> lock_;
    T* value_;
  };

  Locked lock() { return Locked(*this); }

  template <class F>
  decltype(auto) with(F&& work) {
    const std::lock_guard guard(mutex_);
    return std::forward<F>(work)(value_);
  }

  platform::OrderedMutex& mutex() { return mutex_; }

 private:
  platform::OrderedMutex mutex_;
  T value_;
};

}  // namespace qel::app
