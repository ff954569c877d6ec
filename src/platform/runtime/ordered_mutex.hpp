// A mutex with a rank, to keep the program's lock order honest.
//
// Locks must be taken in strictly increasing rank: taking a mutex whose rank
// is lower than or equal to the highest rank this thread already holds is a
// potential deadlock, and in debug builds (NDEBUG not defined) it aborts at
// once with both names, instead of deadlocking some day in the field.
// try_lock() cannot deadlock, so it is not checked (std::scoped_lock of
// several mutexes uses it), but what it takes counts as held. In release
// builds the checks compile away and this is a plain std::mutex.
//
// Use it with std::lock_guard, std::unique_lock and
// std::condition_variable_any (std::condition_variable needs std::mutex).
//
// Threads: any; the record of held ranks is per thread.
#pragma once

#include <mutex>
#include <vector>

namespace qel::platform {

class OrderedMutex {
 public:
  // `name` must outlive the mutex (a string literal).
  explicit constexpr OrderedMutex(int rank, const char* name = "") noexcept : rank_(rank), name_(name) {}
  OrderedMutex(const OrderedMutex&) = delete;
  OrderedMutex& operator=(const OrderedMutex&) = delete;

  void lock() {
#ifndef NDEBUG
    checkOrder();
#endif
    mutex_.lock();
#ifndef NDEBUG
    noteLocked();
#endif
  }

  bool try_lock() {
    if (!mutex_.try_lock()) return false;
#ifndef NDEBUG
    noteLocked();
#endif
    return true;
  }

  void unlock() {
#ifndef NDEBUG
    noteUnlocked();
#endif
    mutex_.unlock();
  }

  int rank() const { return rank_; }
  const char* name() const { return name_; }

 private:
  void checkOrder() const;
  void noteLocked();
  void noteUnlocked();

  std::mutex mutex_;
  const int rank_;
  const char* const name_;
};

// The ranks of the OrderedMutexes this thread holds, in the order taken.
// Debug builds only keep the record; release builds always answer empty.
// Blocking waits (a stop that waits for a delivery which itself takes a
// lock) assert with it that the caller holds none of the locks involved.
std::vector<int> orderedMutexRanksHeldByThisThread();

// Whether this thread holds any OrderedMutex of rank in [low, high].
// Always false in release builds.
bool holdsOrderedMutexInRange(int low, int high);

}  // namespace qel::platform
