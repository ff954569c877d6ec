// Coroutines suspended until something happens: a list of waiters that
// notifyAll() wakes together (under Task joins, TaskGroup::next(), and any
// signal, queue or connection event a coroutine waits for).
//
//   AsyncWaiters changed;
//   co_await changed.waitUnless([&] { return done; });            // one list
//   co_await AsyncWaiters::waitAny({arrivals, connectionState});  // the first of several
//   changed.notifyAll();                                          // from anywhere
//
// A wait ends with operation_aborted (thrown) when its coroutine is
// cancelled, and also when every list it waits on is destroyed first.
// However it ends, it leaves no entry behind in any list. The waiters are
// parked with awaitCompletion (async_completion.hpp), so a wake-up is posted
// to the waiting coroutine's executor, never run inside notifyAll().
//
// Threads: waits and notifyAll() may come from any thread; a waiter resumes
// on its own coroutine's executor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/runtime/async_completion.hpp"

namespace qel::platform {

class AsyncWaiters {
 public:
  AsyncWaiters() = default;
  AsyncWaiters(const AsyncWaiters&) = delete;
  AsyncWaiters& operator=(const AsyncWaiters&) = delete;

  // Returns at once when `ready()` holds (checked under the list's lock, so a
  // notifyAll() cannot slip in between), otherwise when notifyAll() is next
  // called. Throws operation_aborted when the waiting coroutine is cancelled.
  asio::awaitable<void> waitUnless(std::function<bool()> ready) { return park({shared_}, std::move(ready)); }

  // Returns when notifyAll() is next called; throws operation_aborted when
  // cancelled. For callers whose condition cannot change behind their back
  // (one thread).
  asio::awaitable<void> wait() { return park({shared_}, {}); }

  // Returns at the next notifyAll() of any of `lists`; throws
  // operation_aborted when cancelled (or once every one of the lists has
  // been destroyed).
  static asio::awaitable<void> waitAny(std::initializer_list<std::reference_wrapper<AsyncWaiters>> lists) {
    std::vector<std::shared_ptr<Shared>> shared;
    shared.reserve(lists.size());
    for (AsyncWaiters& list : lists) shared.push_back(list.shared_);
    return park(std::move(shared), {});
  }

  void notifyAll() {
    std::vector<Waiter> woken;
    {
      const std::lock_guard lock(shared_->mutex);
      woken.swap(shared_->waiters);
    }
    for (auto& waiter : woken) waiter.wake(true);
  }

  // Waiters parked right now.
  std::size_t size() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->waiters.size();
  }

 private:
  struct Waiter {
    std::uint64_t id;
    Completer<bool> wake;
  };
  struct Shared {
    mutable std::mutex mutex;
    std::uint64_t nextId = 0;     // guarded by mutex
    std::vector<Waiter> waiters;  // guarded by mutex
  };
  // One entry of a wait: its list and its id there.
  using Entries = std::vector<std::pair<std::weak_ptr<Shared>, std::uint64_t>>;

  static void removeEntries(const Entries& entries) {
    for (const auto& [weak, id] : entries) {
      const auto shared = weak.lock();
      if (!shared) continue;
      std::vector<Waiter> removed;  // released outside the lock
      const std::lock_guard lock(shared->mutex);
      auto& waiters = shared->waiters;
      for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if (it->id != id) continue;
        removed.push_back(std::move(*it));
        waiters.erase(it);
        break;
      }
    }
  }

  // Parks one entry in each of `lists` (the first notifyAll() of any wins).
  // `ready`, when given, is checked under each list's lock before the entry
  // goes in, and ends the wait at once when it holds.
  static asio::awaitable<void> park(std::vector<std::shared_ptr<Shared>> lists, std::function<bool()> ready) {
    Entries entries;
    auto start = [&lists, &ready, &entries](Completer<bool> done) -> CompletionCleanup {
      for (const auto& list : lists) {
        std::unique_lock lock(list->mutex);
        if (ready && ready()) {
          lock.unlock();
          done(true);
          break;
        }
        const auto id = list->nextId++;
        list->waiters.push_back(Waiter{id, done});
        entries.emplace_back(list, id);
      }
      // From here on the wait holds its lists weakly: a list destroyed
      // under it drops the completer, which ends the wait.
      lists.clear();
      ready = nullptr;
      // Cancellation takes every entry out again.
      return [entries] { removeEntries(entries); };
    };
    auto woken = awaitCompletion<bool>(std::move(start));
    co_await std::move(woken);
    // Woken by one list: the others still hold an entry.
    removeEntries(entries);
  }

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace qel::platform
